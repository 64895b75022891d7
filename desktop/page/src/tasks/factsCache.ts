// The task page's cache of task facts per document: asked of the back end
// once per document (one request at a time). The document open in the editor
// is counted from the editor's loaded cells, which carry its unsaved edits,
// plus what the back end holds beyond them.
import { create } from 'zustand';
import { projectApi } from '../bridge/projectApi';
import type { Cell } from '../bridge/types';
import type { OpenDocument } from '../editor/editorStore';
import { editorHost } from '../generation/editorHost';
import { taskApi } from './taskApi';
import type { TaskFacts } from './taskFacts';

interface FactsState {
  facts: Record<string, TaskFacts>;
}

export const useTaskFacts = create<FactsState>(() => ({ facts: {} }));

const set = useTaskFacts.setState;
const get = useTaskFacts.getState;

/** Cell counts of part of a document, as the back end's task facts count them. */
export interface CellCounts {
  cells: number;
  /** Bytes of UTF-8, as the back end counts a text's length. */
  chars: number;
  generated: number;
  /** Voice key -> cells, in the order the keys were met. */
  keys: Record<string, number>;
}

/** A text's length in bytes of UTF-8. */
export function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

function countCells(cells: readonly Cell[]): CellCounts {
  const out: CellCounts = { cells: cells.length, chars: 0, generated: 0, keys: {} };
  for (const c of cells) {
    out.chars += utf8Length(c.text ?? '');
    if (c.status === 'done') out.generated++;
    const k = c.voiceParams?.voiceKey;
    if (k) out.keys[k] = (out.keys[k] ?? 0) + 1;
  }
  return out;
}

/** What is left of `all` without `part`; never below zero. */
function without(all: CellCounts, part: CellCounts): CellCounts {
  const keys: Record<string, number> = {};
  for (const [k, n] of Object.entries(all.keys)) {
    const left = n - (part.keys[k] ?? 0);
    if (left > 0) keys[k] = left;
  }
  return {
    cells: Math.max(0, all.cells - part.cells),
    chars: Math.max(0, all.chars - part.chars),
    generated: Math.max(0, all.generated - part.generated),
    keys,
  };
}

function countsOfFacts(f: TaskFacts): CellCounts {
  const keys: Record<string, number> = {};
  for (const [k, n] of Object.entries(f.voiceKeyCount ?? {})) if (k && Number(n) > 0) keys[k] = Number(n);
  return {
    cells: Number(f.totalCells) || 0,
    chars: Number(f.totalChars) || 0,
    generated: Number(f.generatedCells) || 0,
    keys,
  };
}

/**
 * Facts of the document open in the editor: its loaded cells as the editor
 * holds them (unsaved edits included), plus `rest`, the counts of the cells
 * the editor has not loaded.
 */
export function factsFromEditor(doc: OpenDocument, rest?: CellCounts | null): TaskFacts {
  const cells = doc.cells ?? [];
  const script = doc.mode === 'script';
  const live = countCells(cells);
  const voiceKeyCount: Record<string, number> = { ...live.keys };
  for (const [k, n] of Object.entries(rest?.keys ?? {})) voiceKeyCount[k] = (voiceKeyCount[k] ?? 0) + n;
  const voiceKeys = Object.keys(voiceKeyCount);
  // As the back end counts a closed document: a script is voiced when every role has a voice.
  const roles = doc.roles ?? [];
  const hasVoice = script ? roles.length > 0 && roles.every((r) => !!r.voiceKey) : voiceKeys.length > 0;
  return {
    fileName: doc.fileName,
    mode: doc.mode ?? '',
    sourcePath: doc.sourcePath,
    roles: doc.roles ?? [],
    hasVoice,
    totalCells: live.cells + (rest?.cells ?? 0),
    totalChars: live.chars + (rest?.chars ?? 0),
    generatedCells: live.generated + (rest?.generated ?? 0),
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
  if (open && open.doc.fileName === file) return askRest();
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

/**
 * A document that a task spoke behind the editor's back: when it is open
 * there, the editor reads its cells again in place (their statuses and audio
 * changed; what the user is typing stays where it is), then its facts are read.
 */
export async function taskDocumentDone(file: string): Promise<void> {
  if (open?.doc.fileName === file) await editorHost()?.reloadFile(file);
  await reloadFacts(file);
}

/** A new project starts with an empty cache; answers still on their way are dropped. */
export function resetFacts(): void {
  epoch++;
  failed.clear();
  wanted = [];
  open = null;
  rest = null;
  restAskedFor = '';
  set({ facts: {} });
}

// ---- the document open in the editor -------------------------------------------

/** The editor's open document, and whether it has loaded every cell. */
let open: { doc: OpenDocument; complete: boolean } | null = null;
/** The counts of the cells beyond the loaded ones, and the loaded ids they were counted against. */
let rest: { file: string; loaded: string; counts: CellCounts } | null = null;
/** The open document's state when the rest was last asked for. */
let restAskedFor = '';
let restBusy = false;
let restAgain = false;
let restDone: Promise<void> = Promise.resolve();

const loadedIds = (doc: OpenDocument) => doc.cells.map((c) => c.id).join('\n');

/** What can change the rest besides the back end's own work: anything of the cells but their text. */
function restSignature(doc: OpenDocument): string {
  return JSON.stringify([
    doc.fileName,
    doc.mode ?? '',
    doc.defaultVoiceParams ?? null,
    doc.cells.map((c) => [c.id, c.status ?? '', c.voiceParams?.voiceKey ?? '']),
  ]);
}

/** Puts the open document's facts when the rest they need is known (or not needed). */
function publishOpen(): void {
  if (!open) return;
  const { doc, complete } = open;
  if (complete) putOpenFacts({ ...factsFromEditor(doc), fileName: doc.fileName });
  else if (rest && rest.file === doc.fileName && rest.loaded === loadedIds(doc))
    putOpenFacts({ ...factsFromEditor(doc, rest.counts), fileName: doc.fileName });
  // Otherwise the earlier facts stay until the rest arrives: the loaded cells alone would count a part as the whole.
}

const PAGE = 100;
const REST_TRIES = 3;

/**
 * The counts of the cells the editor has not loaded: the back end's facts of
 * the whole document without its own copy of the loaded cells. The facts are
 * read before and after the pages, and read again when a save came between.
 */
async function readRest(doc: OpenDocument): Promise<CellCounts | null> {
  const name = doc.fileName;
  const loaded = new Set(doc.cells.map((c) => c.id));
  let before = await taskApi.GetFileTaskMeta(name);
  for (let attempt = 1; ; attempt++) {
    if (!before || typeof before !== 'object') return null;
    const theirs: Cell[] = [];
    const seen = new Set<string>();
    for (let offset = 0; seen.size < loaded.size;) {
      const page = await projectApi.GetFileChunk(name, offset, PAGE);
      const cells = Array.isArray(page?.cells) ? page.cells : [];
      for (const c of cells)
        if (loaded.has(c.id) && !seen.has(c.id)) {
          seen.add(c.id);
          theirs.push(c);
        }
      offset += cells.length;
      if (!page?.hasMore || cells.length === 0) break;
    }
    const after = await taskApi.GetFileTaskMeta(name);
    const counts = without(countsOfFacts(before), countCells(theirs));
    if (!after || typeof after !== 'object') return null;
    if (JSON.stringify(countsOfFacts(after)) === JSON.stringify(countsOfFacts(before)) || attempt >= REST_TRIES)
      return counts;
    before = after;
  }
}

/** Reads the rest of the open document again; one reading at a time, and once more when asked meanwhile. */
function askRest(): Promise<void> {
  restAgain = true;
  if (!restBusy) {
    restBusy = true;
    restDone = (async () => {
      try {
        while (restAgain) {
          restAgain = false;
          const my = epoch;
          const o = open;
          if (!o || o.complete) continue;
          let counts: CellCounts | null = null;
          try {
            counts = await readRest(o.doc);
          } catch {
            // The earlier facts stay; the next change asks again.
          }
          if (my !== epoch || !counts || open?.doc.fileName !== o.doc.fileName) continue;
          rest = { file: o.doc.fileName, loaded: loadedIds(o.doc), counts };
          publishOpen();
        }
      } finally {
        restBusy = false;
      }
    })();
  }
  return restDone;
}

/**
 * Takes the editor's open document (null when none) at every change.
 * `complete` tells that the editor holds every cell; otherwise the cells
 * beyond the loaded ones are counted from the back end, read again when
 * anything but a text changed. Settles when the facts are up to date.
 */
export function putOpenDocument(doc: OpenDocument | null, complete: boolean): Promise<void> {
  if (!doc) {
    open = null;
    return Promise.resolve();
  }
  open = { doc, complete };
  publishOpen();
  if (complete) return Promise.resolve();
  const sig = restSignature(doc);
  if (sig === restAskedFor) return restDone;
  restAskedFor = sig;
  return askRest();
}

/** Counts the open document's cells beyond the loaded ones again (after the back end saved audio of them). */
export function refreshOpenFacts(): Promise<void> {
  return open && !open.complete ? askRest() : Promise.resolve();
}
