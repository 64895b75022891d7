import { useEffect } from 'react';
import { Toaster } from 'sonner';
import { NavColumn } from './NavColumn';
import { TitleBar } from './TitleBar';
import { CannotExitDialog, ClosingDialog, TtsCrashDialog, TtsCrashLimitDialog } from './ServerAndCloseDialogs';
import { TooltipProvider } from '../shared/ui/tooltip';
import { useTexts } from '../i18n';
import { useController, type Tab } from '../shared/controller';
import { startController } from './start';
import { shownTheme, useSettings } from '../settings/settings';
import { ProjectScreen } from '../project/ProjectScreen';
import { TaskScreen } from '../tasks/TaskScreen';
import { LibraryScreen } from '../library/LibraryScreen';
import { DesignScreen } from '../design/DesignScreen';
import { CloneScreen } from '../clone/CloneScreen';
import { RootDialogs } from './RootDialogs';
import type { ScreenProps } from '../shared/screenProps';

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
