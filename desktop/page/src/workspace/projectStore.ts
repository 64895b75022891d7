// The project controller: the open project, its document list and statuses,
// the recent list and the sidebar's view settings, for the whole page.
//
//   openProjectDialog(), openProjectByPath(path), openSampleProject(),
//   createProject(parent, name)  -> after-open: project, refreshFiles(), recent list
//   refreshFiles()               -> ListFiles, then GetFileStatuses
//   closeProject()               -> no bound call; callers check the refusals first
//   removeRecent(path), loadRecent(), loadSupportsCreated()
import { create } from 'zustand';
import { projectApi } from '../bridge/projectApi';
import { setCallProject } from '../bridge/call';
import { telemetry } from '../shared/telemetry';
import type { ProjectConfig, RecentEntry } from '../bridge/types';
import {
  buildProjectFiles,
  buildStatusMap,
  type FileStatusEntry,
  type ProjectFile,
  type SortMode,
} from './workspaceRules';

export type ProjectInfo = ProjectConfig;

interface ProjectState {
  recent: RecentEntry[];
  project: ProjectInfo | null;
  fileStatuses: Record<string, FileStatusEntry>;
  projectFiles: ProjectFile[];
  sortMode: SortMode;
  showSidebarTabs: boolean;
  supportsCreatedSort: boolean;
  setProject(p: ProjectInfo | null): void;
  setSortMode(m: SortMode): void;
  setShowSidebarTabs(on: boolean): void;
}

export const useProject = create<ProjectState>((set) => ({
  recent: [],
  project: null,
  fileStatuses: {},
  projectFiles: [],
  sortMode: 'updated',
  showSidebarTabs: false,
  supportsCreatedSort: false,
  setProject: (project) => {
    setCallProject(project?.path ?? '');
    set({ project });
  },
  setSortMode: (sortMode) => set({ sortMode }),
  setShowSidebarTabs: (showSidebarTabs) => set({ showSidebarTabs }),
}));

const set = useProject.setState;
const get = useProject.getState;

// Every call names the project this page shows, however it came to show it.
useProject.subscribe((s, prev) => {
  if (s.project?.path !== prev.project?.path) setCallProject(s.project?.path ?? '');
});

export async function loadRecent(): Promise<void> {
  try {
    const list = await projectApi.GetRecentProjects();
    set({ recent: Array.isArray(list) ? list.filter((e) => e && typeof e.path === 'string') : [] });
  } catch {
    set({ recent: [] });
  }
}

export async function loadSupportsCreated(): Promise<void> {
  try {
    set({ supportsCreatedSort: (await projectApi.SupportsCreatedTime()) === true });
  } catch {
    set({ supportsCreatedSort: false });
  }
}

/** Reads the document list and then the statuses; both replace what was shown. */
export async function refreshFiles(): Promise<void> {
  const path = get().project?.path;
  let infos;
  let statuses;
  try {
    infos = (await projectApi.ListFiles()) ?? [];
    statuses = await projectApi.GetFileStatuses();
  } catch (e) {
    console.warn('[project] file list failed', e);
    return;
  }
  // A list of a project that was closed or replaced meanwhile is not shown.
  if (get().project?.path !== path) return;
  const map = buildStatusMap(statuses);
  set({ fileStatuses: map, projectFiles: buildProjectFiles(infos, map) });
}

/** Projects this page is opening itself: their notice to every page is no news here. */
let ownOpens = 0;

/** Whether this page is opening a project itself right now. */
export function openingProject(): boolean {
  return ownOpens > 0;
}

async function opening<T>(open: () => Promise<T>): Promise<T> {
  ownOpens++;
  try {
    return await open();
  } finally {
    ownOpens--;
  }
}

async function afterOpen(p: ProjectConfig): Promise<void> {
  if (!p || typeof p.path !== 'string') throw new Error('invalid project');
  setCallProject(p.path);
  set({ project: p, projectFiles: [], fileStatuses: {} });
  await refreshFiles();
  await loadRecent();
}

export async function openProjectDialog(): Promise<boolean> {
  telemetry.welcomeActionSelected('open_folder');
  try {
    await afterOpen(await opening(() => projectApi.OpenProjectDialog()));
    return true;
  } catch {
    return false;
  }
}

export async function openProjectByPath(path: string): Promise<boolean> {
  try {
    await afterOpen(await opening(() => projectApi.OpenProject(path)));
    return true;
  } catch {
    return false;
  }
}

export async function openSampleProject(): Promise<boolean> {
  telemetry.welcomeActionSelected('try_sample');
  try {
    await afterOpen(await opening(() => projectApi.OpenSampleProject()));
    return true;
  } catch {
    return false;
  }
}

/** Rejections reach the caller (the create dialog shows them). */
export async function createProject(parent: string, name: string): Promise<void> {
  telemetry.welcomeActionSelected('create_project');
  await afterOpen(await opening(() => projectApi.CreateProject(parent, name)));
}

export function closeProject(): void {
  setCallProject('');
  set({ project: null, projectFiles: [], fileStatuses: {} });
}

export async function removeRecent(path: string): Promise<void> {
  try {
    await projectApi.RemoveRecent(path);
  } catch (e) {
    console.warn('[project] remove recent failed', e);
  }
  await loadRecent();
}
