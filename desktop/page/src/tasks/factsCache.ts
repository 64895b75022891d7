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

let loading: Promise<void> | null = null;
let wanted: string[] = [];

/**
 * Asks for the facts of every listed document the cache lacks, one request at
 * a time; a failure leaves that document without facts.
 */
export function loadMissingFacts(files: readonly string[], except: string | null): Promise<void> {
  wanted = files.filter((f) => f !== except);
  if (!loading) {
    loading = (async () => {
      try {
        for (;;) {
          const next = wanted.find((f) => !(f in get().facts) && !failed.has(f));
          if (!next) break;
          try {
            const f = await taskApi.GetFileTaskMeta(next);
            if (f && typeof f === 'object') set((s) => ({ facts: { ...s.facts, [next]: f } }));
            else failed.add(next);
          } catch {
            failed.add(next);
          }
        }
      } finally {
        loading = null;
      }
    })();
  }
  return loading;
}

const failed = new Set<string>();

/** Reads one document's facts again (after it changed). */
export async function reloadFacts(file: string): Promise<void> {
  failed.delete(file);
  try {
    const f = await taskApi.GetFileTaskMeta(file);
    if (f && typeof f === 'object') set((s) => ({ facts: { ...s.facts, [file]: f } }));
  } catch {
    forgetFacts(file);
  }
}

/** A new project starts with an empty cache. */
export function resetFacts(): void {
  failed.clear();
  wanted = [];
  set({ facts: {} });
}
