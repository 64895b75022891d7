import { Boxes, Copy, FolderOpen, Library, ListChecks, Settings, Wand2 } from 'lucide-react';
import type { ReactNode } from 'react';
import type { Dict } from '../i18n';
import {
  openModelManager,
  openSettings,
  restartServer,
  setActiveTab,
  useController,
  type Tab,
} from '../shared/controller';
import { useSettings } from '../settings/settings';
import { cn } from '../shared/ui/cn';
import { STATUS_DOT, statusText } from '../shared/ttsStatus';
import type { TTSStatusText } from '../bridge/types';
import { Tip } from '../shared/ui/tooltip';

export function statusTooltip(t: Dict, status: string, engines: Record<string, string>): string {
  const text = statusText(t, status as TTSStatusText);
  if (status !== 'ready') return text;
  const names = Object.keys(engines).map((n) => (n === 'system' ? t.voiceLibrary.native : n));
  return names.length ? `${text}\n${names.join(', ')}` : text;
}

function NavButton({ tab, icon, label, active }: { tab: Tab; icon: ReactNode; label: string; active: boolean }) {
  return (
    <button
      type="button"
      data-testid={`nav-${tab}`}
      aria-current={active ? 'page' : undefined}
      onClick={() => setActiveTab(tab)}
      className={cn(
        'flex w-full flex-col items-center gap-1 rounded-xl px-1 py-2 text-[11px] font-medium transition-colors',
        active
          ? 'bg-accent-50 text-accent-700 dark:bg-accent-500/15 dark:text-accent-100'
          : 'text-zinc-500 hover:bg-zinc-100 hover:text-zinc-800 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100',
      )}
    >
      {icon}
      <span className="whitespace-nowrap">{label}</span>
    </button>
  );
}

const footBtn =
  'inline-flex h-9 w-9 items-center justify-center rounded-lg text-zinc-500 transition-colors hover:bg-zinc-100 hover:text-zinc-900 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100';

/** An icon button of the column's foot, named by its tooltip. */
function FootButton({
  testId,
  label,
  onClick,
  icon,
}: {
  testId: string;
  label: string;
  onClick: () => void;
  icon: ReactNode;
}) {
  return (
    <Tip content={label}>
      <button type="button" data-testid={testId} aria-label={label} className={footBtn} onClick={onClick}>
        {icon}
      </button>
    </Tip>
  );
}

export function NavColumn({ t }: { t: Dict }) {
  const activeTab = useController((s) => s.activeTab);
  const status = useController((s) => s.status);
  const engines = useController((s) => s.engines);
  useSettings((s) => s.settings.language);
  // The column is as wide as its longest label: a label is one word, never broken.
  return (
    <nav
      data-testid="nav"
      className="flex min-w-[84px] shrink-0 flex-col items-center gap-1 border-r border-zinc-200/80 bg-zinc-50/80 px-2 py-3 dark:border-zinc-800 dark:bg-zinc-900/60"
    >
      <div className="mb-3 flex flex-col items-center gap-1">
        <img src="./icon.svg" alt="" className="h-9 w-9 rounded-xl shadow-sm" draggable={false} />
        <span className="text-center text-[10px] leading-tight font-semibold tracking-tight text-zinc-700 dark:text-zinc-200">
          Pellumi AI
        </span>
      </div>
      <NavButton tab="project" icon={<FolderOpen size={20} />} label={t.nav.project} active={activeTab === 'project'} />
      <NavButton tab="task" icon={<ListChecks size={20} />} label={t.nav.task} active={activeTab === 'task'} />
      <NavButton tab="library" icon={<Library size={20} />} label={t.nav.library} active={activeTab === 'library'} />
      <div className="my-2 h-px w-10 bg-zinc-200 dark:bg-zinc-800" />
      <NavButton tab="design" icon={<Wand2 size={20} />} label={t.nav.design} active={activeTab === 'design'} />
      <NavButton tab="clone" icon={<Copy size={20} />} label={t.nav.clone} active={activeTab === 'clone'} />
      <div className="mt-auto flex flex-col items-center gap-1">
        <Tip content={statusTooltip(t, status, engines)}>
          <button
            type="button"
            data-testid="tts-status-dot"
            data-status={status}
            aria-label={statusTooltip(t, status, engines)}
            onClick={() => (status === 'error' ? restartServer() : undefined)}
            className={footBtn}
          >
            <span
              className={cn(
                'h-2.5 w-2.5 rounded-full ring-4 ring-white dark:ring-zinc-900',
                STATUS_DOT[status as TTSStatusText] ?? STATUS_DOT.offline,
              )}
            />
          </button>
        </Tip>
        <FootButton
          testId="open-model-manager"
          label={t.modelManager.title}
          onClick={() => openModelManager(true)}
          icon={<Boxes size={19} />}
        />
        <FootButton
          testId="open-settings"
          label={t.settings.title}
          onClick={() => openSettings('general')}
          icon={<Settings size={19} />}
        />
      </div>
    </nav>
  );
}
