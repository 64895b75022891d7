import { useEffect, useState } from 'react';
import { Minus, Moon, Square, Sun, X } from 'lucide-react';
import { api } from '../bridge/appApi';
import { quit, windowMinimise, windowToggleMaximise } from '../bridge/window';
import type { Dict } from '../i18n';
import { shownTheme, useSettings } from '../settings/settings';
import { Tip } from '../shared/ui/tooltip';

function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <Tip content={label} side="bottom">
      <button
        type="button"
        aria-label={label}
        onClick={onClick}
        className="no-drag inline-flex h-8 w-8 items-center justify-center rounded-md text-zinc-500 transition-colors hover:bg-zinc-200/70 hover:text-zinc-900 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100"
      >
        {children}
      </button>
    </Tip>
  );
}

export function TitleBar({ t }: { t: Dict }) {
  const themeMode = useSettings((s) => s.settings.themeMode);
  const updateSettings = useSettings((s) => s.updateSettings);
  const [platform, setPlatform] = useState('');
  useEffect(() => {
    api
      .GetPlatform()
      .then((p) => setPlatform(typeof p === 'string' ? p : ''))
      .catch(() => {});
  }, []);
  const shown = shownTheme(themeMode);
  return (
    <header
      data-testid="title-bar"
      className="drag-region flex h-10 shrink-0 items-center justify-end gap-1 border-b border-zinc-200/80 bg-zinc-50/80 px-2 dark:border-zinc-800 dark:bg-zinc-900/60"
    >
      <IconButton
        label={shown === 'light' ? t.common.darkMode : t.common.lightMode}
        onClick={() => void updateSettings({ themeMode: shown === 'light' ? 'dark' : 'light' })}
      >
        {shown === 'light' ? <Moon size={16} /> : <Sun size={16} />}
      </IconButton>
      {platform === 'windows' ? (
        <>
          <IconButton label="Minimize" onClick={windowMinimise}>
            <Minus size={16} />
          </IconButton>
          <IconButton label="Maximize" onClick={windowToggleMaximise}>
            <Square size={14} />
          </IconButton>
          <IconButton label="Close" onClick={quit}>
            <X size={16} />
          </IconButton>
        </>
      ) : null}
    </header>
  );
}
