// The "project" tab: the welcome screen without an open project, else the project view.
// The welcome screen and the project view are built on top of this frame.
import { useProject } from '../state/project';
import type { ScreenProps } from './types';

export function ProjectScreen({ t }: ScreenProps) {
  const project = useProject((s) => s.project);
  if (!project) {
    return (
      <div data-testid="welcome" className="flex h-full flex-col items-center justify-center gap-3 p-8">
        <img src="./icon.svg" alt="" className="h-16 w-16 rounded-2xl shadow-md" draggable={false} />
        <h1 className="text-2xl font-semibold tracking-tight">{t.welcome.appName}</h1>
        <p className="max-w-md text-center text-sm text-zinc-500 dark:text-zinc-400">{t.welcome.description}</p>
      </div>
    );
  }
  return <div data-testid="project-view" className="flex h-full min-h-0" />;
}
