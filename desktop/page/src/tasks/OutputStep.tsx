// Step 2 of a batch task: the output format, skipping and clean-up, and the
// estimate of the task's duration.
import type { Dict } from '../i18n';
import { cn } from '../shared/ui/cn';
import type { TaskAudioFormat, TaskOptions } from './taskEngine';
import { durationText, estimateMinutes, selectionSize, type TaskFacts } from './taskFacts';

const FORMATS: { value: TaskAudioFormat; label: string }[] = [
  { value: 'mp3', label: 'MP3' },
  { value: 'wav', label: 'WAV' },
  { value: 'm4a', label: 'M4A/M4B' },
];

interface Props {
  t: Dict;
  options: TaskOptions;
  setOptions: (o: TaskOptions) => void;
  selected: string[];
  facts: Record<string, TaskFacts>;
  rtf: number;
}

export function OutputStep({ t, options, setOptions, selected, facts, rtf }: Props) {
  const size = selectionSize(selected, facts);
  const minutes = estimateMinutes(size.cells, size.characters, rtf);
  return (
    <div className="mx-auto flex max-w-xl flex-col gap-6 p-6 text-sm">
      <section>
        <h3 className="mb-2 font-medium">{t.step2.audioFormat}</h3>
        <div role="radiogroup" className="flex gap-2">
          {FORMATS.map((f) => (
            <button
              key={f.value}
              type="button"
              role="radio"
              aria-checked={options.audioFormat === f.value}
              data-testid={`task-format-${f.value}`}
              className={cn(
                'rounded-lg border px-4 py-2',
                options.audioFormat === f.value
                  ? 'border-accent-600 bg-accent-50 text-accent-700 dark:bg-accent-900/20'
                  : 'border-zinc-200 dark:border-zinc-700',
              )}
              onClick={() => setOptions({ ...options, audioFormat: f.value })}
            >
              {f.label}
            </button>
          ))}
        </div>
        <p className="mt-1 text-xs text-zinc-500">{t.step2.formatHint}</p>
      </section>
      <label className="flex items-start gap-2">
        <input
          type="checkbox"
          data-testid="task-skip-generated"
          checked={options.skipGenerated}
          onChange={(e) => setOptions({ ...options, skipGenerated: e.target.checked })}
        />
        <span>
          {t.step2.skipGenerated}
          <span className="block text-xs text-zinc-500">{t.step2.skipHint}</span>
        </span>
      </label>
      <label className="flex items-start gap-2">
        <input
          type="checkbox"
          data-testid="task-discard-partial"
          checked={options.discardPartial}
          onChange={(e) => setOptions({ ...options, discardPartial: e.target.checked })}
        />
        <span>
          {t.step2.keepMerged}
          <span className="block text-xs text-zinc-500">{t.step2.mergedHint}</span>
        </span>
      </label>
      <section data-testid="task-estimate" className="rounded-lg bg-zinc-50 p-4 dark:bg-zinc-800/50">
        <p className="text-xs text-zinc-500">{t.step2.estimatedTime(rtf)}</p>
        <p className="mt-1 text-base font-medium">
          ~{durationText(minutes, t.step2.durationUnits)} · {t.step2.characters(size.characters)}
        </p>
        <p className="text-xs text-zinc-500">{t.step2.fileCount(selected.length)}</p>
      </section>
    </div>
  );
}
