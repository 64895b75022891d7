import { useEffect } from 'react';
import { Toaster } from 'sonner';
import { NavColumn } from './components/shell/NavColumn';
import { TitleBar } from './components/shell/TitleBar';
import {
  CannotExitDialog,
  ClosingDialog,
  TtsCrashDialog,
  TtsCrashLimitDialog,
} from './components/dialogs/ShellDialogs';
import { TooltipProvider } from './components/ui/tooltip';
import { useTexts } from './i18n';
import { startController, useController, type Tab } from './state/controller';
import { shownTheme, useSettings } from './state/settings';
import { ProjectScreen } from './screens/ProjectScreen';
import { TaskScreen } from './screens/TaskScreen';
import { LibraryScreen } from './screens/LibraryScreen';
import { DesignScreen } from './screens/DesignScreen';
import { CloneScreen } from './screens/CloneScreen';
import { RootDialogs } from './screens/RootDialogs';
import type { ScreenProps } from './screens/types';

const SCREENS: { tab: Tab; Screen: (p: ScreenProps) => React.ReactNode }[] = [
  { tab: 'project', Screen: ProjectScreen },
  { tab: 'task', Screen: TaskScreen },
  { tab: 'library', Screen: LibraryScreen },
  { tab: 'design', Screen: DesignScreen },
  { tab: 'clone', Screen: CloneScreen },
];

export function App() {
  const language = useSettings((s) => s.settings.language);
  const themeMode = useSettings((s) => s.settings.themeMode);
  const activeTab = useController((s) => s.activeTab);
  const t = useTexts(language);

  useEffect(() => {
    startController();
  }, []);

  return (
    <TooltipProvider>
      <div className="flex h-full flex-col">
        <TitleBar t={t} />
        <div className="flex min-h-0 flex-1">
          <NavColumn t={t} />
          <main className="relative min-w-0 flex-1 bg-white dark:bg-zinc-950">
            {/* Every screen stays mounted so that running work survives a tab switch. */}
            {SCREENS.map(({ tab, Screen }) => (
              <section key={tab} data-tab={tab} hidden={activeTab !== tab} className="absolute inset-0 overflow-hidden">
                <Screen t={t} active={activeTab === tab} />
              </section>
            ))}
          </main>
        </div>
      </div>
      <RootDialogs t={t} />
      <TtsCrashDialog t={t} />
      <TtsCrashLimitDialog t={t} />
      <CannotExitDialog t={t} />
      <ClosingDialog t={t} />
      <Toaster position="top-right" richColors closeButton theme={shownTheme(themeMode)} />
    </TooltipProvider>
  );
}
