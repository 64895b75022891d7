// The open project as far as the shell needs it (the welcome screen and the
// project controller fill it in).
import { create } from 'zustand';

export interface ProjectInfo {
  path: string;
  name?: string;
  [k: string]: unknown;
}

interface ProjectState {
  project: ProjectInfo | null;
  setProject(p: ProjectInfo | null): void;
}

export const useProject = create<ProjectState>((set) => ({
  project: null,
  setProject: (project) => set({ project }),
}));
