// "New project": a parent folder and a name, checked before they are sent.
import { useEffect, useRef, useState } from 'react';
import { create } from 'zustand';
import { Folder } from 'lucide-react';
import type { Dict } from '../i18n';
import { projectApi } from '../bridge/projectApi';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';
import { createProject } from '../workspace/projectStore';
import {
  createErrorCode,
  isValidProjectName,
  projectNameProblem,
  type CreateErrorCode,
} from '../workspace/workspaceRules';

export function createErrorText(t: Dict, code: CreateErrorCode): string {
  switch (code) {
    case 'name_exists':
      return t.welcome.errNameExists;
    case 'invalid_name':
      return t.welcome.errInvalidName;
    case 'reserved_name':
      return t.welcome.errReservedName;
    case 'name_required':
      return t.welcome.errNameRequired;
    case 'dir_required':
      return t.welcome.errDirRequired;
    case 'create_failed':
      return t.welcome.errCreateFailed;
    default:
      return t.welcome.errGeneric;
  }
}

/** Whether the dialog is open, and a parent folder chosen for it before it opened
 * (a folder picked in this page for another page's dialog). */
export const useCreateProject = create<{ open: boolean; parent: string | null }>(() => ({
  open: false,
  parent: null,
}));

export function openCreateProject(parent: string | null = null): void {
  useCreateProject.setState({ open: true, parent });
}

export function CreateProjectDialog({
  t,
  open,
  onOpenChange,
}: {
  t: Dict;
  open: boolean;
  onOpenChange: (o: boolean) => void;
}) {
  const [parent, setParent] = useState('');
  const [name, setName] = useState('');
  const [error, setError] = useState<CreateErrorCode | ''>('');
  const [submitting, setSubmitting] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const chosenParent = useCreateProject((s) => s.parent);

  // A folder chosen for the dialog while it is open fills it in.
  useEffect(() => {
    if (open && chosenParent) setParent(chosenParent);
  }, [open, chosenParent]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setName('');
    setError('');
    setSubmitting(false);
    const chosen = useCreateProject.getState().parent;
    if (chosen) {
      setParent(chosen);
      return;
    }
    projectApi
      .GetDefaultProjectDir()
      .then((d) => live && setParent(typeof d === 'string' ? d : ''))
      .catch(() => live && setParent(''));
    return () => {
      live = false;
    };
  }, [open]);

  const canCreate = parent.trim() !== '' && isValidProjectName(name.trim()) && !submitting;
  // A name the page refuses says why while it is typed: the disabled button alone does not.
  const shown = error || projectNameProblem(name.trim());

  const chooseFolder = async () => {
    try {
      const d = await projectApi.SelectDirectory();
      if (typeof d === 'string' && d !== '') {
        setParent(d);
        setError('');
      }
    } catch {
      // cancelled
    }
  };

  const submit = async () => {
    if (!canCreate) return;
    setSubmitting(true);
    try {
      await createProject(parent.trim(), name.trim());
      onOpenChange(false);
    } catch (e) {
      setError(createErrorCode(e));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <Modal
      open={open}
      onOpenChange={onOpenChange}
      title={t.welcome.newProjectTitle}
      testId="create-project-dialog"
      footer={
        <>
          <Button variant="secondary" onClick={() => onOpenChange(false)}>
            {t.common.cancel}
          </Button>
          <Button onClick={() => void submit()} disabled={!canCreate} data-testid="create-submit">
            {submitting ? t.welcome.creating : t.welcome.create}
          </Button>
        </>
      }
    >
      <div className="mt-4 flex flex-col gap-3">
        <button
          type="button"
          data-testid="create-parent"
          onClick={() => void chooseFolder()}
          className="flex h-9 items-center gap-2 rounded-lg border border-zinc-200 px-3 text-left text-sm text-zinc-700 hover:bg-zinc-50 dark:border-zinc-700 dark:text-zinc-200 dark:hover:bg-zinc-800"
        >
          <Folder size={15} className="shrink-0 text-zinc-400" />
          <span className="truncate">{parent || t.welcome.errDirRequired}</span>
        </button>
        <input
          ref={inputRef}
          autoFocus
          data-testid="create-name"
          value={name}
          placeholder={t.welcome.projectNamePlaceholder}
          onChange={(e) => {
            setName(e.target.value);
            if (error) setError('');
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void submit();
            }
          }}
          className="h-9 rounded-lg border border-zinc-200 bg-transparent px-3 text-sm outline-none focus:border-accent-500 dark:border-zinc-700"
        />
        {shown ? (
          <p data-testid="create-error" className="text-xs text-red-600 dark:text-red-400">
            {createErrorText(t, shown)}
          </p>
        ) : null}
      </div>
    </Modal>
  );
}
