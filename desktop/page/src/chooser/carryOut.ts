// A choice made in this page for a chooser that another page opened (the page
// that asked was reloaded or closed, or it is another tab): the call that
// opened it ends as a cancel, so this page does what that call's page would
// have done with the choice.
import { toast } from 'sonner';
import { t } from '../i18n';
import { errorText } from '../shared/errorText';
import { lockChannel } from '../shared/generationLock';
import { setActiveTab } from '../shared/controller';
import { isConverting, leaveProject } from '../editor/editorStore';
import { importChosen } from '../project/importDocument';
import { openCreateProject } from '../project/CreateProjectDialog';
import { takeModelDir } from '../models/managerStore';
import { closeProject, openProjectByPath, useProject } from '../workspace/projectStore';
import { guardRefusal, type GuardedAction } from '../workspace/workspaceRules';
import { chooserApi, type ChooserRequest } from './chooserApi';

/** The project screen's refusal of an action, said as it says it; true when refused. */
function refused(action: GuardedAction): boolean {
  const L = t();
  const refusal = guardRefusal(action, lockChannel(), isConverting(), {
    ...L.generation,
    channelLabel: L.generation.channelLabel as Record<string, unknown>,
  });
  if (refusal) toast.info(refusal);
  return !!refusal;
}

/** Leaves the project shown here, when one is; false when that is refused. */
async function leaveShownProject(): Promise<boolean> {
  if (!useProject.getState().project) return true;
  if (refused('closeProject')) return false;
  if (!(await leaveProject())) return false;
  closeProject();
  return true;
}

/** Whether two project folders are one ("/p/x/" is "/p/x"). */
function samePath(a: string, b: string): boolean {
  const trim = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
  return trim(a) === trim(b);
}

export async function carryOut(request: ChooserRequest, path: string): Promise<void> {
  const method = request.for?.method ?? '';
  const args = request.for?.args ?? [];
  switch (method) {
    case 'OpenProjectDialog': {
      if (useProject.getState().project?.path === path) {
        setActiveTab('project');
        return;
      }
      if (!(await leaveShownProject())) return;
      setActiveTab('project');
      if (!(await openProjectByPath(path))) toast.error(t().toast.fileOpenFailed);
      return;
    }
    case 'ImportFileDialog': {
      const kind = typeof args[0] === 'string' ? args[0] : '';
      setActiveTab('project');
      // The import goes to the project the program has open, as it would have
      // for the page that asked: a page showing none (reloaded) or another one
      // (since replaced by another page's) opens that one first.
      let info: Awaited<ReturnType<typeof chooserApi.ProjectInfo>>;
      try {
        info = await chooserApi.ProjectInfo();
      } catch (e) {
        toast.error(errorText(e) || t().toast.fileOpenFailed);
        return;
      }
      const open = info?.projectOpen && info.projectPath ? info.projectPath : '';
      const shown = useProject.getState().project?.path ?? '';
      if (open && !samePath(shown, open)) {
        if (!(await leaveShownProject())) return;
        if (!(await openProjectByPath(open))) {
          toast.error(t().toast.fileOpenFailed);
          return;
        }
      }
      if (refused('import')) return;
      await importChosen(kind, path);
      return;
    }
    case 'SelectDirectory': {
      // The new project's dialog lives on the welcome screen.
      if (!(await leaveShownProject())) return;
      setActiveTab('project');
      openCreateProject(path);
      return;
    }
    case 'SelectModelDir':
      takeModelDir(path);
      return;
    default:
      return;
  }
}
