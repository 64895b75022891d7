// The "Tasks" tab: pick documents of the open project (step 1), choose the
// output (step 2), run the batch and watch each document (step 3).
import { useEffect, useMemo, useState } from 'react';
import { ListChecks } from 'lucide-react';
import { api } from '../bridge/appApi';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { restartServer, useController } from '../shared/controller';
import { useEditor } from '../editor/editorStore';
import { useGeneration } from '../generation/generationStore';
import { useProject } from '../workspace/projectStore';
import { useSettings } from '../settings/settings';
import { groupOf } from '../workspace/workspaceRules';
import type { ScreenProps } from '../shared/screenProps';
import {
  loadMissingFacts,
  putOpenDocument,
  refreshOpenFacts,
  resetFacts,
  taskDocumentDone,
  useTaskFacts,
} from './factsCache';
import { OutputStep } from './OutputStep';
import { ResultsStep } from './ResultsStep';
import { SelectStep } from './SelectStep';
import { taskApi } from './taskApi';
import { cancelTask, startTask, useTaskEngine, type TaskAudioFormat, type TaskOptions } from './taskEngine';
import { configStatus } from './taskFacts';
import { statusText } from '../shared/ttsStatus';

type Step = 1 | 2 | 3;

function initialFormat(setting: string | undefined): TaskAudioFormat {
  return setting === 'wav' || setting === 'mp3' || setting === 'm4a' ? setting : 'mp3';
}

/** The real-time factor of the active model and tier; 1 when unknown. */
function useRealTimeFactor(): number {
  const [rtf, setRtf] = useState(1);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const cfg = await api.GetModelConfig();
        const v = await taskApi.GetRTFEstimate(cfg?.activeModelId ?? '', cfg?.activeTier || 'standard');
        if (live && typeof v === 'number' && Number.isFinite(v) && v > 0) setRtf(v);
      } catch {
        // 1 stands in for an unknown factor.
      }
    })();
    return () => {
      live = false;
    };
  }, []);
  return rtf;
}

export function TaskScreen({ t }: ScreenProps) {
  const project = useProject((s) => s.project);
  const projectFiles = useProject((s) => s.projectFiles);
  const openDoc = useEditor((s) => s.currentFile);
  const openComplete = useEditor((s) => !s.hasMore);
  const audioSaves = useGeneration((s) => s.audioGenCount);
  const facts = useTaskFacts((s) => s.facts);
  const status = useController((s) => s.status);
  const settingsFormat = useSettings((s) => s.settings.audioFormat);
  const running = useTaskEngine((s) => s.taskRunning);
  const cancelling = useTaskEngine((s) => s.cancelling);
  const states = useTaskEngine((s) => s.fileGenStates);
  const rtf = useRealTimeFactor();

  const [step, setStep] = useState<Step>(1);
  const [selected, setSelected] = useState<string[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [options, setOptions] = useState<TaskOptions>(() => ({
    audioFormat: initialFormat(settingsFormat),
    skipGenerated: true,
    discardPartial: false,
  }));
  const [taskFiles, setTaskFiles] = useState<string[]>([]);

  // Every document with cell data is listed: those whose source lies in the
  // project folder and those imported from elsewhere or made here, whose
  // source is not in the folder; documents not yet imported are not.
  const listed = useMemo(() => projectFiles.filter((f) => groupOf(f) === 'processed').map((f) => f.id), [projectFiles]);
  const openName = openDoc?.fileName ?? null;

  // A new project: empty cache, no selection.
  const path = project?.path ?? null;
  useEffect(() => {
    resetFacts();
    setSelected([]);
    setActive(null);
    setStep(1);
  }, [path]);

  // The open document's facts follow the editor (unsaved edits included); the
  // cells it has not loaded are counted again after every audio save.
  useEffect(() => {
    void putOpenDocument(openDoc, openComplete);
  }, [openDoc, openComplete, path]);
  useEffect(() => {
    void refreshOpenFacts();
  }, [audioSaves]);

  useEffect(() => {
    void loadMissingFacts(listed, openName);
  }, [listed, openName, facts]);

  // Selections of documents that left the list are dropped.
  useEffect(() => {
    setSelected((sel) => sel.filter((f) => listed.includes(f)));
    setActive((a) => (a && listed.includes(a) ? a : null));
  }, [listed]);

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

  const unconfiguredSelected = selected.filter((f) => configStatus(facts[f]) === 'unconfigured').length;
  const start = () => {
    const files = [...selected];
    const run = startTask(files, options, { onDocumentDone: (f) => void taskDocumentDone(f) });
    if (!run) return;
    setTaskFiles(files);
    setStep(3);
  };
  const newTask = () => {
    setSelected([]);
    setActive(null);
    setStep(1);
  };
  const anySucceeded = Object.values(states).some((s) => s.status === 'success');
  const stepNames = [t.taskDashboard.selectFiles, t.step2.title, t.taskDashboard.results];

  return (
    <div data-testid="task-screen" className="flex h-full flex-col">
      <header className="flex items-center gap-6 border-b border-zinc-200 px-6 py-3 dark:border-zinc-800">
        <h2 className="text-base font-semibold text-zinc-800 dark:text-zinc-100">{t.taskDashboard.generationTask}</h2>
        <ol className="flex items-center gap-4 text-sm">
          {stepNames.map((name, i) => (
            <li
              key={name}
              data-testid={`task-step-${i + 1}`}
              data-current={step === i + 1}
              className={cn(
                'flex items-center gap-2',
                step === i + 1 ? 'font-medium text-accent-700 dark:text-accent-400' : 'text-zinc-500',
              )}
            >
              <span
                className={cn(
                  'flex h-6 w-6 items-center justify-center rounded-full text-xs',
                  step === i + 1 ? 'bg-accent-600 text-white' : 'bg-zinc-200 dark:bg-zinc-700',
                )}
              >
                {i + 1}
              </span>
              {name}
            </li>
          ))}
        </ol>
      </header>
      <main className="min-h-0 flex-1 overflow-auto">
        {step === 1 && (
          <SelectStep
            t={t}
            listed={listed}
            facts={facts}
            openName={openName}
            selected={selected}
            setSelected={setSelected}
            active={active}
            setActive={setActive}
          />
        )}
        {step === 2 && (
          <OutputStep t={t} options={options} setOptions={setOptions} selected={selected} facts={facts} rtf={rtf} />
        )}
        {step === 3 && <ResultsStep t={t} files={taskFiles.length > 0 ? taskFiles : listed} options={options} />}
      </main>
      <footer className="flex h-14 shrink-0 items-center gap-3 border-t border-zinc-200 px-6 dark:border-zinc-800">
        <button
          type="button"
          data-testid="task-tts-status"
          data-status={status}
          className="flex items-center gap-2 text-xs text-zinc-600 dark:text-zinc-300"
          onClick={() => status === 'error' && restartServer()}
        >
          <span
            className={cn(
              'h-2 w-2 rounded-full',
              status === 'ready' ? 'bg-green-500' : status === 'starting' ? 'bg-amber-500' : 'bg-red-500',
            )}
          />
          {statusText(t, status)}
        </button>
        <div className="flex-1" />
        {step === 1 && (
          <>
            {unconfiguredSelected > 0 && (
              <span data-testid="task-unconfigured-hint" className="text-xs text-amber-600">
                {t.taskDashboard.unconfiguredHint(unconfiguredSelected)}
              </span>
            )}
            <Button
              data-testid="task-next"
              disabled={selected.length === 0 || unconfiguredSelected > 0}
              title={unconfiguredSelected > 0 ? t.taskDashboard.nextStepTooltip : undefined}
              onClick={() => setStep(2)}
            >
              {t.taskDashboard.nextStep}
            </Button>
          </>
        )}
        {step === 2 && (
          <>
            <Button variant="secondary" data-testid="task-back" onClick={() => setStep(1)}>
              {t.common.back}
            </Button>
            <Button data-testid="task-start" disabled={status !== 'ready'} onClick={start}>
              {t.task.startTask}
            </Button>
          </>
        )}
        {step === 3 &&
          (running ? (
            <Button variant="secondary" data-testid="task-cancel" disabled={cancelling} onClick={() => cancelTask()}>
              {cancelling ? t.toolbar.cancelling : t.taskDashboard.cancelTask}
            </Button>
          ) : (
            <>
              {anySucceeded && (
                <Button
                  variant="secondary"
                  data-testid="task-open-output"
                  onClick={() => void taskApi.OpenAudioBaseFolder().catch(() => {})}
                >
                  {t.taskDashboard.openOutputFolder}
                </Button>
              )}
              <Button data-testid="task-new" onClick={newTask}>
                {t.taskDashboard.newTask}
              </Button>
            </>
          ))}
      </footer>
    </div>
  );
}
