// The task page's cache of task facts per document: asked of the back end
// once per document (one request at a time), and taken from the editor for
// the document open there.
import { create } from 'zustand';
import type { OpenDocument } from '../editor/editorStore';
import { taskApi } from './taskApi';
import type { TaskFacts } from './taskFacts';

interface FactsState {
  facts: Record<string, TaskFacts>;
}

export const useTaskFacts = create<FactsState>(() => ({ facts: {} }));

const set = useTaskFacts.setState;
const get = useTaskFacts.getState;

/** Facts of the document open in the editor, counted over its loaded cells. */
export function factsFromEditor(doc: OpenDocument): TaskFacts {
  const cells = doc.cells ?? [];
  const script = doc.mode === 'script';
  const hasVoice = script ? (doc.roles ?? []).some((r) => !!r.voiceKey) : cells.some((c) => !!c.voiceParams?.voiceKey);
  const voiceKeys: string[] = [];
  const voiceKeyCount: Record<string, number> = {};
  for (const c of cells) {
    const k = c.voiceParams?.voiceKey;
    if (!k) continue;
    if (!(k in voiceKeyCount)) voiceKeys.push(k);
    voiceKeyCount[k] = (voiceKeyCount[k] ?? 0) + 1;
  }
  return {
    fileName: doc.fileName,
    mode: doc.mode ?? '',
    sourcePath: doc.sourcePath,
    roles: doc.roles ?? [],
    hasVoice,
    totalCells: cells.length,
    totalChars: cells.reduce((n, c) => n + c.text.length, 0),
    generatedCells: cells.filter((c) => c.status === 'done').length,
    voiceKeys,
    voiceKeyCount,
  };
}

/** Takes the open document's facts (they change with every edit). */
export function putOpenFacts(f: TaskFacts & { fileName: string }): void {
  set((s) => ({ facts: { ...s.facts, [f.fileName]: f } }));
}

export function forgetFacts(file?: string): void {
  if (file === undefined) set({ facts: {} });
  else
    set((s) => {
      const next = { ...s.facts };
      delete next[file];
      return { facts: next };
    });
}

// Raised by every reset: answers asked for before it belong to another project.
let epoch = 0;
let loading: { epoch: number; done: Promise<void> } | null = null;
let wanted: string[] = [];
const failed = new Set<string>();

function keep(file: string, f: TaskFacts | null | undefined): boolean {
  if (!f || typeof f !== 'object') return false;
  set((s) => ({ facts: { ...s.facts, [file]: f } }));
  return true;
}

/**
 * Asks for the facts of every listed document the cache lacks, one request at
 * a time; a failure leaves that document without facts until the next reset.
 */
export function loadMissingFacts(files: readonly string[], except: string | null): Promise<void> {
  wanted = files.filter((f) => f !== except);
  if (loading && loading.epoch === epoch) return loading.done;
  const my = epoch;
  const run = (async () => {
    for (;;) {
      const next = wanted.find((f) => !(f in get().facts) && !failed.has(f));
      if (!next) return;
      let f: TaskFacts | null = null;
      try {
        f = await taskApi.GetFileTaskMeta(next);
      } catch {
        // Counted as a failure below.
      }
      if (my !== epoch) return;
      if (!keep(next, f)) failed.add(next);
    }
  })();
  const entry = { epoch: my, done: run };
  loading = entry;
  // Cleared once settled (never inside the loop: a loop with nothing to ask ends before it is stored).
  void run.finally(() => {
    if (loading === entry) loading = null;
  });
  return run;
}

/** Reads one document's facts again (after it changed). */
export async function reloadFacts(file: string): Promise<void> {
  const my = epoch;
  failed.delete(file);
  let f: TaskFacts | null = null;
  try {
    f = await taskApi.GetFileTaskMeta(file);
  } catch {
    // Forgotten below.
  }
  if (my !== epoch) return;
  if (!keep(file, f)) forgetFacts(file);
}

/** A new project starts with an empty cache; answers still on their way are dropped. */
export function resetFacts(): void {
  epoch++;
  failed.clear();
  wanted = [];
  set({ facts: {} });
}
