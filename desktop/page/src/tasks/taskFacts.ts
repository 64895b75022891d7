// Task facts of documents (what a batch needs to know of each one), their
// configuration status, the statistics of the task page and the estimate of
// a task's duration.
import type { Role } from '../bridge/types';

/** What the back end tells of a document for batch tasks (GetFileTaskMeta). */
export interface TaskFacts {
  fileName?: string;
  mode: string;
  sourcePath?: string;
  roles?: Role[] | null;
  hasVoice: boolean;
  totalCells: number;
  totalChars: number;
  generatedCells: number;
  voiceKeys?: string[] | null;
  /** Voice key -> number of cells using it, ordered by key. */
  voiceKeyCount?: Record<string, number> | null;
}

export type ConfigStatus = 'generated' | 'configured' | 'unconfigured';

/** "generated" when every cell is generated, else "configured" with a voice, else "unconfigured" (also without facts). */
export function configStatus(f: TaskFacts | undefined): ConfigStatus {
  if (!f) return 'unconfigured';
  if (f.totalCells > 0 && f.generatedCells === f.totalCells) return 'generated';
  return f.hasVoice ? 'configured' : 'unconfigured';
}

export function isScript(f: Pick<TaskFacts, 'mode'> | undefined): boolean {
  return f?.mode === 'script';
}

export interface ModeStats {
  documents: number;
  configured: number;
  unconfigured: number;
}

export interface TaskStats {
  total: number;
  /** Configured or generated. */
  configured: number;
  generated: number;
  unconfigured: number;
  script: ModeStats;
  normal: ModeStats;
}

export function taskStats(files: readonly string[], facts: Record<string, TaskFacts | undefined>): TaskStats {
  const s: TaskStats = {
    total: files.length,
    configured: 0,
    generated: 0,
    unconfigured: 0,
    script: { documents: 0, configured: 0, unconfigured: 0 },
    normal: { documents: 0, configured: 0, unconfigured: 0 },
  };
  for (const name of files) {
    const f = facts[name];
    const st = configStatus(f);
    const m = isScript(f) ? s.script : s.normal;
    m.documents++;
    if (st === 'unconfigured') {
      s.unconfigured++;
      m.unconfigured++;
    } else {
      s.configured++;
      m.configured++;
      if (st === 'generated') s.generated++;
    }
  }
  return s;
}

/** Whole minutes a task takes: ceil(characters x 0.2 x rtf / 60); 0 without cells. */
export function estimateMinutes(cells: number, characters: number, rtf: number): number {
  if (cells <= 0) return 0;
  return Math.ceil((characters * 0.2 * rtf) / 60);
}

/** A count of minutes, hours or days as the interface language writes it ("2 days", "2 дня"). */
export interface DurationUnits {
  min: (n: number) => string;
  hr: (n: number) => string;
  day: (n: number) => string;
}

/** "{m} min" under an hour, "{h} hr {m} min" under a day, else "{d} days {h} hr" (zero parts left out). */
export function durationText(minutes: number, u: DurationUnits): string {
  if (minutes < 60) return u.min(minutes);
  if (minutes < 24 * 60) {
    const h = Math.floor(minutes / 60);
    const m = minutes % 60;
    return m === 0 ? u.hr(h) : `${u.hr(h)} ${u.min(m)}`;
  }
  const d = Math.floor(minutes / (24 * 60));
  const h = Math.floor((minutes % (24 * 60)) / 60);
  return h === 0 ? u.day(d) : `${u.day(d)} ${u.hr(h)}`;
}

/** Cells and characters of the selected documents (documents without facts add nothing). */
export function selectionSize(
  selected: readonly string[],
  facts: Record<string, TaskFacts | undefined>,
): { cells: number; characters: number } {
  let cells = 0;
  let characters = 0;
  for (const name of selected) {
    const f = facts[name];
    if (!f) continue;
    cells += f.totalCells;
    characters += f.totalChars;
  }
  return { cells, characters };
}
