// The "project" tab: the welcome screen without an open project, else the
// project view (sidebar | editor | voice or roles panel, status bar below).
// The status bar and the panels plug in through ./project/slots.
import { useEffect } from 'react';
import { toast } from 'sonner';
import { useLockChannel } from '../shared/generationLock';
import { useController } from '../shared/controller';
import {
  createNewFile,
  deleteFile,
  isConverting,
  openFile,
  openPdfLangDialog,
  removeFileFromProject,
  renameFile,
  leaveProject,
  startEditor,
  useEditor,
} from '../editor/editorStore';
import { importDocument } from './importDocument';
import { closeProject, loadRecent, loadSupportsCreated, useProject } from '../workspace/projectStore';
import { guardRefusal, renameFailureText, renameRefusal, type GuardedAction } from '../workspace/workspaceRules';
import { lockChannel } from '../shared/generationLock';
import type { Dict } from '../i18n';
import { EditorView } from '../editor/EditorView';
import { ProjectDialogs } from './DocumentQuestions';
import { Sidebar } from './DocumentSidebar';
import { useProjectSlots } from '../workspace/projectSlots';
import { WelcomeScreen } from './WelcomeScreen';
import type { ScreenProps } from '../shared/screenProps';
import { errorText } from '../shared/errorText';

let started = false;

/** The project screen's first queries (once per page). */
function startProjectScreen(): void {
  if (started) return;
  started = true;
  startEditor();
  void loadRecent();
  void loadSupportsCreated();
}

/** Runs an action unless the refusals of the project screen forbid it (then an info toast). */
function guarded(t: Dict, action: GuardedAction, run: () => void): void {
  const refusal = guardRefusal(action, lockChannel(), isConverting(), {
    ...t.generation,
    channelLabel: t.generation.channelLabel as Record<string, unknown>,
  });
  if (refusal) {
    toast.info(refusal);
    return;
  }
  run();
}

function ProjectView({ t, active }: ScreenProps) {
  const project = useProject((s) => s.project);
  const files = useProject((s) => s.projectFiles);
  const statuses = useProject((s) => s.fileStatuses);
  const sortMode = useProject((s) => s.sortMode);
  const showGroups = useProject((s) => s.showSidebarTabs);
  const supportsCreatedSort = useProject((s) => s.supportsCreatedSort);
  const currentFileId = useEditor((s) => s.currentFile?.fileName ?? null);
  const docMode = useEditor((s) => (s.currentFile ? (s.currentFile.mode ?? '') : null));
  const loading = useEditor((s) => s.loading);
  const converting = useEditor((s) => s.conversionProgress >= 0);
  const loadingName = useEditor((s) => (s.loading ? s.loadingFileName : ''));
  const progress = useEditor((s) => s.conversionProgress);
  const slots = useProjectSlots();
  useLockChannel(); // re-render on lock changes
  useController((s) => s.status);

  const { StatusBar, VoicePanel, RolesPanel } = slots;
  const showPanel = docMode !== null && !loading && !converting;
  const Panel = showPanel ? (docMode === 'script' ? RolesPanel : VoicePanel) : undefined;

  return (
    <div data-testid="project-view" className="flex h-full min-h-0 flex-col">
      <div className="flex min-h-0 flex-1">
        <Sidebar
          t={t}
          projectName={project?.name ?? ''}
          files={files}
          importing={loadingName ? { name: loadingName, progress } : null}
          statuses={statuses}
          currentFileId={currentFileId}
          sortMode={sortMode}
          showGroups={showGroups}
          supportsCreatedSort={supportsCreatedSort}
          onSortMode={(m) => useProject.getState().setSortMode(m)}
          onShowGroups={(on) => useProject.getState().setShowSidebarTabs(on)}
          onSelect={(id) => {
            if (id === currentFileId) return;
            guarded(t, 'switch', () => void openFile(id));
          }}
          onCloseProject={() =>
            guarded(t, 'closeProject', () => {
              void leaveProject().then((left) => {
                if (left) closeProject();
              });
            })
          }
          onNewText={() => guarded(t, 'newText', () => void createNewFile())}
          onImport={(kind) => guarded(t, 'import', () => void importDocument(kind))}
          onRename={async (id, newName) => {
            const refusal = renameRefusal(
              t.sidebar,
              id,
              newName,
              files.map((f) => f.id),
            );
            if (refusal) {
              toast.error(refusal);
              return;
            }
            try {
              await renameFile(id, newName);
            } catch (e) {
              toast.error(renameFailureText(t.sidebar, id, newName, e) || t.toast.fileOpenFailed);
            }
          }}
          onDelete={async (id, withAudio) => {
            try {
              await deleteFile(id, withAudio);
            } catch (e) {
              toast.error(errorText(e) || t.toast.fileOpenFailed);
            }
          }}
          onRemove={async (id) => {
            try {
              await removeFileFromProject(id);
            } catch (e) {
              toast.error(errorText(e) || t.toast.fileOpenFailed);
            }
          }}
        />
        <div className="flex min-w-0 flex-1">
          <div className="min-w-0 flex-1">
            <EditorView t={t} active={active} onReconvert={() => guarded(t, 'pdfLang', openPdfLangDialog)} />
          </div>
          {Panel ? (
            <div data-testid="side-panel" className="h-full shrink-0 border-l border-zinc-200 dark:border-zinc-800">
              <Panel t={t} />
            </div>
          ) : null}
        </div>
      </div>
      {StatusBar ? <StatusBar t={t} /> : null}
    </div>
  );
}

export function ProjectScreen({ t, active }: ScreenProps) {
  const project = useProject((s) => s.project);
  useEffect(() => startProjectScreen(), []);
  return (
    <>
      {project ? <ProjectView t={t} active={active} /> : <WelcomeScreen t={t} />}
      <ProjectDialogs t={t} />
    </>
  );
}
