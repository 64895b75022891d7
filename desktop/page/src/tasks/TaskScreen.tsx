import { ListChecks } from 'lucide-react';
import { useProject } from '../project/projectStore';
import type { ScreenProps } from '../app/screenProps';

export function TaskScreen({ t }: ScreenProps) {
  const project = useProject((s) => s.project);
  if (!project) {
    return (
      <div
        data-testid="task-placeholder"
        className="flex h-full flex-col items-center justify-center gap-3 text-zinc-500 dark:text-zinc-400"
      >
        <div className="flex h-14 w-14 items-center justify-center rounded-2xl bg-zinc-100 dark:bg-zinc-800">
          <ListChecks size={26} />
        </div>
        <h2 className="text-lg font-semibold text-zinc-800 dark:text-zinc-100">{t.nav.task}</h2>
        <p className="text-sm">{t.taskDashboard.openProjectHint}</p>
      </div>
    );
  }
  return <div data-testid="task-screen" className="h-full" />;
}
