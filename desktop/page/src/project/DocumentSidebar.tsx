// The project's documents: list, statuses, sorting and groups, import, new
// text, rename, delete, remove from project, close project.
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { ContextMenu, DropdownMenu } from 'radix-ui';
import { ArrowDownUp, Check, FileText, FileType, Layers, Pencil, Plus, Trash2, Upload, X, XCircle } from 'lucide-react';
import type { Dict } from '../i18n';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { Modal } from '../shared/ui/dialog';
import { Tip } from '../shared/ui/tooltip';
import type { FileStatusEntry, ProjectFile, SidebarTab, SortMode } from '../workspace/workspaceRules';
import {
  fileIconClass,
  groupOf,
  importMenu,
  sidebarWidthAt,
  SIDEBAR_WIDTH,
  sortFiles,
} from '../workspace/workspaceRules';

export interface SidebarProps {
  t: Dict;
  projectName: string;
  files: ProjectFile[];
  statuses: Record<string, FileStatusEntry>;
  currentFileId: string | null;
  sortMode: SortMode;
  showGroups: boolean;
  supportsCreatedSort: boolean;
  onSortMode(m: SortMode): void;
  onShowGroups(on: boolean): void;
  onSelect(id: string): void;
  onCloseProject(): void;
  onNewText(): void;
  onImport(kind: string): void;
  onRename(id: string, newName: string): Promise<void>;
  onDelete(id: string, withAudio: boolean): Promise<void>;
  onRemove(id: string): Promise<void>;
  /** The document being imported or opened while it is not listed yet, with its progress (-1: none). */
  importing?: { name: string; progress: number } | null;
}

const ICON_COLOURS: Record<string, string> = {
  md: 'text-sky-500',
  pdf: 'text-red-500',
  docx: 'text-blue-600',
  epub: 'text-violet-500',
  pptx: 'text-orange-500',
  xlsx: 'text-emerald-600',
  html: 'text-amber-600',
  subtitle: 'text-teal-500',
  txt: 'text-zinc-500',
  file: 'text-zinc-400',
};

function FileIcon({ format }: { format: string }) {
  const cls = fileIconClass(format);
  const Icon = cls === 'txt' || cls === 'md' ? FileText : FileType;
  return <Icon size={15} data-icon={cls} className={cn('shrink-0', ICON_COLOURS[cls])} />;
}

const menuItem =
  'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-zinc-100 dark:data-[highlighted]:bg-zinc-800';
const menuContent =
  'z-50 min-w-40 rounded-lg border border-zinc-200 bg-white p-1 shadow-lg dark:border-zinc-800 dark:bg-zinc-900';

function HeaderButton({
  hint,
  onClick,
  children,
  testId,
}: {
  hint: string;
  onClick?: () => void;
  children: ReactNode;
  testId?: string;
}) {
  return (
    <Tip content={hint} side="bottom">
      <button
        type="button"
        aria-label={hint}
        data-testid={testId}
        onClick={onClick}
        className="inline-flex h-7 w-7 items-center justify-center rounded-md text-zinc-500 hover:bg-zinc-100 hover:text-zinc-900 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100"
      >
        {children}
      </button>
    </Tip>
  );
}

interface RowActions {
  rename?: () => void;
  del?: () => void;
  remove?: () => void;
}

function FileRow({
  t,
  file,
  status,
  active,
  onSelect,
  onRenameCommit,
  actions,
}: {
  t: Dict;
  file: ProjectFile;
  status: FileStatusEntry | undefined;
  active: boolean;
  onSelect(): void;
  onRenameCommit: (name: string) => void;
  actions: RowActions & { renaming: boolean; stopRenaming: () => void };
}) {
  const inputRef = useRef<HTMLInputElement>(null);
  const commit = () => {
    const v = inputRef.current?.value.trim() ?? '';
    actions.stopRenaming();
    if (v !== '' && v !== file.name) onRenameCommit(v);
  };
  const indicator = status?.changed
    ? t.sidebar.modifiedExternally
    : status && !status.inProject
      ? t.sidebar.notYetProcessed
      : null;
  const items: { label: string; icon: ReactNode; run: () => void; danger?: boolean; testId: string }[] = [];
  if (actions.remove)
    items.push({
      label: t.sidebar.removeFromProjectTitle,
      icon: <XCircle size={14} />,
      run: actions.remove,
      testId: 'file-remove',
    });
  if (actions.rename)
    items.push({ label: t.common.rename, icon: <Pencil size={14} />, run: actions.rename, testId: 'file-rename' });
  if (actions.del)
    items.push({
      label: t.common.delete,
      icon: <Trash2 size={14} />,
      run: actions.del,
      danger: true,
      testId: 'file-delete',
    });

  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <div
          role="button"
          tabIndex={0}
          title={file.id}
          data-testid="file-row"
          data-file-id={file.id}
          data-active={active || undefined}
          onClick={() => !actions.renaming && onSelect()}
          className={cn(
            'group flex h-8 cursor-pointer items-center gap-2 rounded-lg px-2 text-sm',
            active
              ? 'bg-accent-50 text-accent-700 dark:bg-accent-500/15 dark:text-accent-300'
              : 'hover:bg-zinc-100 dark:hover:bg-zinc-900',
          )}
        >
          <FileIcon format={file.format} />
          {actions.renaming ? (
            <input
              ref={inputRef}
              autoFocus
              data-testid="file-rename-input"
              defaultValue={file.name}
              onClick={(e) => e.stopPropagation()}
              onBlur={commit}
              onKeyDown={(e) => {
                if (e.key === 'Enter') commit();
                else if (e.key === 'Escape') actions.stopRenaming();
              }}
              className="h-6 min-w-0 flex-1 rounded border border-accent-500 bg-white px-1 text-sm outline-none dark:bg-zinc-900"
            />
          ) : (
            <span className="min-w-0 flex-1 truncate">{file.name}</span>
          )}
          {indicator ? (
            <Tip content={indicator} side="right">
              <span
                data-testid="file-indicator"
                className={cn(
                  'h-1.5 w-1.5 shrink-0 rounded-full',
                  status?.changed ? 'bg-amber-400' : 'bg-zinc-300 dark:bg-zinc-600',
                )}
              />
            </Tip>
          ) : null}
          {!actions.renaming ? (
            <span className="hidden shrink-0 items-center gap-0.5 group-hover:flex">
              {items.map((it) => (
                <button
                  key={it.testId}
                  type="button"
                  aria-label={it.label}
                  title={it.label}
                  data-testid={it.testId}
                  onClick={(e) => {
                    e.stopPropagation();
                    it.run();
                  }}
                  className={cn(
                    'rounded p-0.5 text-zinc-400 hover:bg-zinc-200 dark:hover:bg-zinc-800',
                    it.danger ? 'hover:text-red-600' : 'hover:text-zinc-800',
                  )}
                >
                  {it.icon}
                </button>
              ))}
            </span>
          ) : null}
        </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className={menuContent}>
          {items.map((it) => (
            <ContextMenu.Item key={it.testId} onSelect={it.run} className={cn(menuItem, it.danger && 'text-red-600')}>
              {it.icon}
              {it.label}
            </ContextMenu.Item>
          ))}
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

export function Sidebar(p: SidebarProps) {
  const { t } = p;
  const [width, setWidth] = useState<number>(SIDEBAR_WIDTH.initial);
  const [tab, setTab] = useState<SidebarTab>('processed');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<ProjectFile | null>(null);
  const [withAudio, setWithAudio] = useState(false);
  const [removing, setRemoving] = useState<ProjectFile | null>(null);

  const sorted = useMemo(() => sortFiles(p.files, p.sortMode), [p.files, p.sortMode]);
  const shown = p.showGroups ? sorted.filter((f) => groupOf(f) === tab) : sorted;

  const startDrag = (e: React.PointerEvent) => {
    e.preventDefault();
    const move = (ev: PointerEvent) => setWidth(sidebarWidthAt(ev.clientX));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const sortModes: { mode: SortMode; label: string }[] = [
    { mode: 'name', label: t.sidebar.sortName },
    { mode: 'updated', label: t.sidebar.sortLastModified },
    ...(p.supportsCreatedSort ? [{ mode: 'created' as SortMode, label: t.sidebar.sortCreated }] : []),
  ];

  const empty = p.showGroups
    ? tab === 'processed'
      ? t.sidebar.noProcessedFiles
      : t.sidebar.noPendingFiles
    : t.sidebar.noFiles;

  return (
    <aside
      data-testid="sidebar"
      style={{ width }}
      className="relative flex h-full shrink-0 flex-col border-r border-zinc-200 bg-zinc-50/60 dark:border-zinc-800 dark:bg-zinc-900/40"
    >
      <div className="flex h-11 items-center gap-1 border-b border-zinc-200 px-2 dark:border-zinc-800">
        <span
          data-testid="sidebar-project-name"
          className="min-w-0 flex-1 truncate px-1 text-sm font-semibold"
          title={p.projectName}
        >
          {p.projectName}
        </span>
        <HeaderButton hint={t.sidebar.closeProject} onClick={p.onCloseProject} testId="close-project">
          <X size={15} />
        </HeaderButton>
      </div>
      {/* The two buttons share a line while both labels fit, else stack. */}
      <div className="flex flex-wrap items-center gap-1 px-2 py-2">
        <Button variant="secondary" className="h-8 flex-1 px-2 text-xs" onClick={p.onNewText} data-testid="new-text">
          <Plus size={14} />
          {t.sidebar.newText}
        </Button>
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <Button variant="secondary" className="h-8 flex-1 px-2 text-xs" data-testid="import-menu">
              <Upload size={14} />
              {t.sidebar.importDocument}
            </Button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content align="start" sideOffset={4} className={menuContent}>
              {importMenu(t).map((k) => (
                <DropdownMenu.Item
                  key={k.kind}
                  data-testid={`import-${k.kind}`}
                  onSelect={() => p.onImport(k.kind)}
                  className={menuItem}
                >
                  {k.label}
                </DropdownMenu.Item>
              ))}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      </div>
      <div className="flex items-center gap-1 px-2 pb-1">
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <button
              type="button"
              data-testid="sort-menu"
              className="inline-flex h-7 items-center gap-1 rounded-md px-1.5 text-xs text-zinc-500 hover:bg-zinc-100 dark:hover:bg-zinc-800"
            >
              <ArrowDownUp size={13} />
              {t.sidebar.sort}
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content align="start" sideOffset={4} className={menuContent}>
              <DropdownMenu.Label className="px-2 py-1 text-xs text-zinc-400">{t.sidebar.sortBy}</DropdownMenu.Label>
              {sortModes.map((m) => (
                <DropdownMenu.Item
                  key={m.mode}
                  data-testid={`sort-${m.mode}`}
                  onSelect={() => p.onSortMode(m.mode)}
                  className={menuItem}
                >
                  <span className="w-3.5">{p.sortMode === m.mode ? <Check size={13} /> : null}</span>
                  {m.label}
                </DropdownMenu.Item>
              ))}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
        <button
          type="button"
          data-testid="toggle-groups"
          onClick={() => p.onShowGroups(!p.showGroups)}
          className="inline-flex h-7 items-center gap-1 rounded-md px-1.5 text-xs text-zinc-500 hover:bg-zinc-100 dark:hover:bg-zinc-800"
        >
          <Layers size={13} />
          {p.showGroups ? t.sidebar.hideGroups : t.sidebar.showGroups}
        </button>
      </div>
      {p.showGroups ? (
        <div
          className="mx-2 mb-1 grid grid-cols-2 rounded-lg bg-zinc-100 p-0.5 text-xs dark:bg-zinc-800"
          role="tablist"
        >
          {(['processed', 'pending'] as SidebarTab[]).map((g) => (
            <button
              key={g}
              type="button"
              role="tab"
              aria-selected={tab === g}
              data-testid={`group-${g}`}
              onClick={() => setTab(g)}
              className={cn(
                'rounded-md py-1',
                tab === g ? 'bg-white font-medium shadow-sm dark:bg-zinc-900' : 'text-zinc-500',
              )}
            >
              {g === 'processed' ? t.sidebar.processed : t.sidebar.pending}
            </button>
          ))}
        </div>
      ) : null}
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2" data-testid="file-list">
        {p.importing && !p.files.some((f) => f.id === p.importing?.name) ? (
          <div
            data-testid="sidebar-importing"
            className="flex items-center gap-2 rounded-md px-2 py-1.5 text-sm text-zinc-500 dark:text-zinc-400"
          >
            <span className="h-3 w-3 shrink-0 animate-spin rounded-full border-2 border-zinc-300 border-t-accent-500" />
            <span className="min-w-0 flex-1 truncate">
              {p.importing.progress >= 0
                ? t.editor.converting(p.importing.name, Math.round(p.importing.progress))
                : t.editor.loadingFile(p.importing.name)}
            </span>
          </div>
        ) : shown.length === 0 ? (
          <p className="px-2 py-6 text-center text-xs text-zinc-400">{empty}</p>
        ) : null}
        {shown.map((f) => {
          const st = p.statuses[f.id];
          const pendingFile = f.status === 'pending';
          const actions: RowActions = pendingFile
            ? { remove: () => setRemoving(f) }
            : {
                rename: () => setRenaming(f.id),
                del: st?.inProject ? () => (setWithAudio(false), setDeleting(f)) : undefined,
              };
          return (
            <FileRow
              key={f.id}
              t={t}
              file={f}
              status={st}
              active={p.currentFileId === f.id}
              onSelect={() => p.onSelect(f.id)}
              onRenameCommit={(n) => void p.onRename(f.id, n).catch(() => {})}
              actions={{ ...actions, renaming: renaming === f.id, stopRenaming: () => setRenaming(null) }}
            />
          );
        })}
      </div>
      <div
        data-testid="sidebar-edge"
        onPointerDown={startDrag}
        className="absolute top-0 right-0 h-full w-1.5 translate-x-1/2 cursor-col-resize hover:bg-accent-500/30"
      />

      <Modal
        open={deleting !== null}
        onOpenChange={(o) => !o && setDeleting(null)}
        title={t.sidebar.deleteTitle}
        description={deleting ? t.sidebar.deleteDesc(deleting.name) : ''}
        testId="delete-file-dialog"
        footer={
          <>
            <Button variant="secondary" onClick={() => setDeleting(null)}>
              {t.common.cancel}
            </Button>
            <Button
              variant="danger"
              data-testid="delete-file-confirm"
              onClick={() => {
                const f = deleting;
                setDeleting(null);
                if (f) void p.onDelete(f.id, withAudio).catch(() => {});
              }}
            >
              {t.sidebar.deleteConfirm}
            </Button>
          </>
        }
      >
        <label className="mt-4 flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            data-testid="delete-with-audio"
            checked={withAudio}
            onChange={(e) => setWithAudio(e.target.checked)}
          />
          {t.sidebar.deleteWithAudio}
        </label>
      </Modal>

      <Modal
        open={removing !== null}
        onOpenChange={(o) => !o && setRemoving(null)}
        title={t.sidebar.removeFromProjectTitle}
        description={removing ? t.sidebar.removeFromProjectDesc(removing.name) : ''}
        testId="remove-file-dialog"
        footer={
          <>
            <Button variant="secondary" onClick={() => setRemoving(null)}>
              {t.common.cancel}
            </Button>
            <Button
              variant="danger"
              data-testid="remove-file-confirm"
              onClick={() => {
                const f = removing;
                setRemoving(null);
                if (f) void p.onRemove(f.id).catch(() => {});
              }}
            >
              {t.sidebar.removeFromProjectConfirm}
            </Button>
          </>
        }
      >
        {null}
      </Modal>
    </aside>
  );
}
