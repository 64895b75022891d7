// The "project" tab without an open project: open, create, recent projects, sample.
import { useState } from 'react';
import { FolderOpen, FolderPlus, Sparkles, X } from 'lucide-react';
import type { Dict } from '../i18n';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { Tip } from '../shared/ui/tooltip';
import { restartServer, useController } from '../shared/controller';
import {
  openProjectByPath,
  openProjectDialog,
  openSampleProject,
  removeRecent,
  useProject,
} from '../workspace/projectStore';
import { RECENT_SHOWN } from '../workspace/workspaceRules';
import { CreateProjectDialog, useCreateProject } from './CreateProjectDialog';
import { STATUS_DOT, statusText } from '../shared/ttsStatus';

function StatusLine({ t }: { t: Dict }) {
  const status = useController((s) => s.status);
  const text = statusText(t, status);
  const dot = STATUS_DOT[status];
  return (
    <button
      type="button"
      data-testid="welcome-status"
      disabled={status !== 'error'}
      onClick={() => restartServer()}
      className="flex items-center gap-2 text-xs text-zinc-500 enabled:hover:text-zinc-800 dark:text-zinc-400"
    >
      <span className={cn('h-2 w-2 rounded-full', dot)} />
      {text}
    </button>
  );
}

export function WelcomeScreen({ t }: { t: Dict }) {
  const recent = useProject((s) => s.recent);
  const [showAll, setShowAll] = useState(false);
  const createOpen = useCreateProject((s) => s.open);
  const setCreateOpen = (open: boolean) => useCreateProject.setState({ open, parent: null });
  const shown = showAll ? recent : recent.slice(0, RECENT_SHOWN);
  const more = recent.length - RECENT_SHOWN;

  return (
    <div data-testid="welcome" className="flex h-full flex-col items-center overflow-y-auto p-8">
      <div className="flex w-full max-w-xl flex-1 flex-col items-center justify-center gap-6 py-6">
        <div className="flex flex-col items-center gap-3">
          <img src="./icon.svg" alt="" className="h-16 w-16 rounded-2xl shadow-md" draggable={false} />
          <h1 className="text-2xl font-semibold tracking-tight">{t.welcome.appName}</h1>
          <p className="max-w-md text-center text-sm text-zinc-500 dark:text-zinc-400">{t.welcome.description}</p>
        </div>

        {recent.length === 0 ? (
          <div
            data-testid="sample-card"
            className="flex w-full items-center gap-4 rounded-2xl border border-accent-500/30 bg-accent-50/50 p-4 dark:bg-accent-500/10"
          >
            <Sparkles className="shrink-0 text-accent-600" size={22} />
            <div className="min-w-0 flex-1">
              <div className="text-sm font-semibold">{t.welcome.sampleTitle}</div>
              <div className="text-xs text-zinc-500 dark:text-zinc-400">{t.welcome.sampleDesc}</div>
            </div>
            <Button onClick={() => void openSampleProject()} data-testid="try-sample">
              {t.welcome.trySample}
            </Button>
          </div>
        ) : null}

        <div className="flex w-full gap-3">
          <Tip content={t.welcome.openProjectTooltip} side="bottom">
            <Button
              variant={recent.length > 0 ? 'primary' : 'secondary'}
              className="flex-1"
              onClick={() => void openProjectDialog()}
              data-testid="open-folder"
            >
              <FolderOpen size={16} />
              {t.welcome.openFolder}
            </Button>
          </Tip>
          <Button
            variant="secondary"
            className="flex-1"
            onClick={() => setCreateOpen(true)}
            data-testid="create-project"
          >
            <FolderPlus size={16} />
            {t.welcome.createProject}
          </Button>
        </div>

        {recent.length > 0 ? (
          <div className="w-full" data-testid="recent-list">
            <h2 className="mb-2 text-xs font-semibold tracking-wide text-zinc-500 uppercase dark:text-zinc-400">
              {t.welcome.recentProjects}
            </h2>
            <ul className="flex flex-col gap-1">
              {shown.map((r) => (
                <li key={r.path}>
                  <div
                    role="button"
                    tabIndex={0}
                    data-testid="recent-entry"
                    onClick={() => void openProjectByPath(r.path)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') void openProjectByPath(r.path);
                    }}
                    className="group flex cursor-pointer items-center gap-3 rounded-xl px-3 py-2 hover:bg-zinc-100 dark:hover:bg-zinc-900"
                  >
                    <FolderOpen size={16} className="shrink-0 text-zinc-400" />
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-sm font-medium">{r.name}</div>
                      <div className="truncate text-xs text-zinc-500 dark:text-zinc-400">{r.path}</div>
                    </div>
                    <Tip content={t.welcome.removeFromHistory} side="left">
                      <button
                        type="button"
                        aria-label={t.welcome.removeFromHistory}
                        data-testid="recent-remove"
                        onClick={(e) => {
                          e.stopPropagation();
                          void removeRecent(r.path);
                        }}
                        className="rounded-md p-1 text-zinc-400 opacity-0 group-hover:opacity-100 hover:bg-zinc-200 hover:text-zinc-700 focus:opacity-100 dark:hover:bg-zinc-800"
                      >
                        <X size={14} />
                      </button>
                    </Tip>
                  </div>
                </li>
              ))}
            </ul>
            {!showAll && more > 0 ? (
              <button
                type="button"
                data-testid="view-more"
                onClick={() => setShowAll(true)}
                className="mt-2 px-3 text-xs font-medium text-accent-600 hover:underline"
              >
                {t.welcome.viewMore(more)}
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
      <StatusLine t={t} />
      <CreateProjectDialog t={t} open={createOpen} onOpenChange={setCreateOpen} />
    </div>
  );
}
