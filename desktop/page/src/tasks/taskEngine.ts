// The batch generation engine: speaks several documents of the open project
// one after another, each into its cell audio files and its merged file, and
// keeps a state per document for the task page's results.
//
// Rules beyond the single-document generation it mirrors:
//  - A cell whose synthesis fails or yields no audio is counted; a document
//    with such cells ends "failed" (the task "partial"), never "success".
//  - Paragraph audio is deleted (discardPartial) only after a merge that
//    succeeded for a document that succeeded; a failed merge keeps every cell
//    file and fails the document with its reason (a document without any
//    audio has nothing to merge).
//  - A cell with nothing to speak (its cleaned text is empty, as for a table)
//    is skipped, never failed, and needs no voice.
//  - A document of which the task spoke nothing (every target skipped, and no
//    audio to merge) fails with the reason of its skips, so that the user
//    knows what to change; one spoken in part succeeds with its skip count.
//  - A lost speech server is waited for (before a cell, or after its stream
//    failed with the server, then the same cell is spoken again); the wait
//    ends with the task's cancel or after `readyTimeoutMs`. A stream that
//    breaks after some audio from a server that stays ready is a failed cell.
//    Nothing of a broken stream is saved.
//  - A cell is saved with the text and voice it was spoken from; when the
//    back end answers that it changed meanwhile (an edit, a voice change), the
//    document is read again and the cell spoken anew (a few times at most,
//    then it is a failed cell). A cell deleted meanwhile is no failure.
//  - A document renamed while the task speaks it is followed to its new name.
//  - A document of which nothing was merged has no audiobook: it fails.
//  - Before the merge the document is read again: a paragraph edited after it
//    was spoken, inserted, or brought back during the run is spoken too (a few
//    rounds at most). After the merge, the document as it reads then is held
//    against the cells and files the merge joined: a paragraph brought back
//    with its audio after the merge read the document (an undo) is merged
//    again, as is one deleted after the merge read the document (the merged
//    file holds it); one that the merged file still lacks (edited during the
//    merge, say) or still holds is named on the failed row, as are the
//    paragraphs without audio with why: never a bare success.
//  - The task reads its documents without importing them: a document deleted
//    before or while the task speaks it fails saying so, and stays deleted.
import { create } from 'zustand';
import { toast } from 'sonner';
import { texts, type Dict } from '../i18n';
import { lockChannel, lockLabel, takeLock, type LockHandle } from '../shared/generationLock';
import { player } from '../shared/audioPlayer';
import { useSettings } from '../settings/settings';
import { ensureManifest } from '../models/manifest';
import { telemetry } from '../shared/telemetry';
import { openModelManager, useController, waitForServerReady } from '../shared/controller';
import { serverLossesHeard } from '../shared/serverCrashes';
import { stripMarkdown } from '../speech/spokenText';
import { ERR_EMPTY_TEXT, generateCellAudio, lostTheServer } from '../speech/streamClient';
import { audioEncodersReady, concatChunks, pcmToFormatBase64 } from '../speech/audioEncoders';
import { detectLanguage, languageIdentifierReady } from '../speech/languageCheck';
import { isEngineReady, resolveVoiceKey } from '../speech/voiceRules';
import { CELL_CHANGED, CELL_NOT_FOUND, docApi } from '../bridge/documentApi';
import { NOTHING_TO_MERGE, nothingToSpeak, spokenCellText, unsupportedMessage } from '../generation/generate';
import { errorText } from '../shared/errorText';
import { synthesisParams } from '../generation/voiceParams';
import { currentProjectCounter } from '../generation/generationStore';
import type { Cell, FileData, Voice } from '../bridge/types';
import { DOCUMENT_NOT_FOUND, taskApi, type MergedCell } from './taskApi';
import { loadAllCells } from '../bridge/projectApi';
import { currentAudioLink, currentName, forgetRenames } from './renames';

export type TaskAudioFormat = 'mp3' | 'wav' | 'm4a';

export interface TaskOptions {
  audioFormat: TaskAudioFormat;
  /** Leave out done cells whose audio exists in the task's format. */
  skipGenerated: boolean;
  /** Keep only the merged file. */
  discardPartial: boolean;
}

export type DocStatus = 'queued' | 'generating' | 'success' | 'failed' | 'cancelled';

export interface DocState {
  status: DocStatus;
  /** Present while generating: index of the current target and the target count. */
  progress?: { current: number; total: number };
  error?: string;
  /** Cells left out (voice problems, unsupported language). */
  skipped?: number;
}

export type TaskResult = 'success' | 'partial' | 'cancelled';

export interface TaskSummary {
  result: TaskResult;
  documents: number;
  succeeded: number;
  failed: number;
}

interface TaskEngineState {
  fileGenStates: Record<string, DocState>;
  /** For a document spoken in part: which paragraphs were left out, and why. */
  skipNotes: Record<string, string>;
  taskRunning: boolean;
  cancelling: boolean;
}

export const useTaskEngine = create<TaskEngineState>(() => ({
  fileGenStates: {},
  skipNotes: {},
  taskRunning: false,
  cancelling: false,
}));

const set = useTaskEngine.setState;

/** "m4b" for M4A cells, else the cells' own format. */
export function taskMergeFormat(f: TaskAudioFormat): string {
  return f === 'm4a' ? 'm4b' : f;
}

/** The task result from how it ended: cancelled, clean, or with failures. */
export function taskResult(cancelled: boolean, failed: number): TaskResult {
  if (cancelled) return 'cancelled';
  return failed === 0 ? 'success' : 'partial';
}

/** Every document still queued becomes cancelled; the others keep their state. */
export function cancelQueued(states: Record<string, DocState>): Record<string, DocState> {
  const out: Record<string, DocState> = {};
  for (const [k, v] of Object.entries(states)) out[k] = v.status === 'queued' ? { status: 'cancelled' } : v;
  return out;
}

export interface TaskHooks {
  /** Told after each document ends, whatever its state. */
  onDocumentDone?: (fileName: string) => void;
  /** Longest wait for a lost speech server, in ms (default 10 minutes). */
  readyTimeoutMs?: number;
}

export interface TaskRun {
  /** Settles when the task has ended and released the generation lock. */
  done: Promise<TaskSummary>;
}

let cancelFlag = false;
let abort: AbortController | null = null;

/**
 * Starts a task over `files` (in order). Answers null, with the busy toast,
 * when another long operation holds the generation lock.
 */
export function startTask(files: readonly string[], opts: TaskOptions, hooks: TaskHooks = {}): TaskRun | null {
  const lock = takeLock('task');
  if (!lock) {
    const d = dict();
    toast.info(d.task.pleaseWait(lockLabel(lockChannel() ?? '', d.generation.channelLabel)));
    return null;
  }
  cancelFlag = false;
  forgetRenames();
  abort = new AbortController();
  const queued: Record<string, DocState> = {};
  for (const f of files) queued[f] = { status: 'queued' };
  set({ fileGenStates: queued, skipNotes: {}, taskRunning: true, cancelling: false });
  telemetry.taskTTSStart('batch', files.length);
  return { done: runTask([...files], opts, hooks, lock) };
}

/** Asks the running task to stop at the next cell boundary. */
export function cancelTask(): void {
  if (!useTaskEngine.getState().taskRunning) return;
  cancelFlag = true;
  set({ cancelling: true });
  // A wait for the speech server has nothing to finish: end it now.
  abort?.abort();
}

function dict(): Dict {
  return texts(useSettings.getState().settings.language || 'en');
}

function setDoc(file: string, st: DocState): void {
  set((s) => ({ fileGenStates: { ...s.fileGenStates, [file]: st } }));
}

async function runTask(files: string[], opts: TaskOptions, hooks: TaskHooks, lock: LockHandle): Promise<TaskSummary> {
  const started = Date.now();
  const counter = currentProjectCounter();
  const run: RunContext = { opts, hooks, counter, warned: new Set(), d: dict() };
  let succeeded = 0;
  let cancelled = false;
  try {
    for (const file of files) {
      if (cancelFlag || currentProjectCounter() !== counter) break;
      if (await processDocument(file, run)) succeeded++;
      hooks.onDocumentDone?.(currentName(file));
    }
  } catch (e) {
    // processDocument answers every failure itself; this only guards the hooks.
    console.error('[TaskGen] task stopped', e);
  }
  if (cancelFlag || currentProjectCounter() !== counter) cancelled = true;
  if (cancelled) set((s) => ({ fileGenStates: cancelQueued(s.fileGenStates) }));
  // Documents that never finished (cancelled, never started) count as failed.
  const failed = files.length - succeeded;
  const result = taskResult(cancelled, failed);
  telemetry.taskTTSComplete('batch', result, '', files.length, succeeded, failed, (Date.now() - started) / 1000);
  set({ taskRunning: false, cancelling: false });
  abort = null;
  lock.release();
  return { result, documents: files.length, succeeded, failed };
}

interface RunContext {
  opts: TaskOptions;
  hooks: TaskHooks;
  counter: number;
  /** Warnings already shown in this task (engine names, reason and language pairs). */
  warned: Set<string>;
  d: Dict;
}

function warnOnce(run: RunContext, key: string, show: () => void): void {
  if (run.warned.has(key)) return;
  run.warned.add(key);
  show();
}

/** A quoted text for the log; texts holding double quotes go between curly quotes. */
function quoted(s: string): string {
  return s.includes('"') ? `“${s}”` : `"${s}"`;
}

/** The cells a document's task speaks, asking the back end which done cells still have audio. */
async function taskTargets(file: string, cells: Cell[], opts: TaskOptions): Promise<Cell[]> {
  const done = cells.filter((c) => c.status === 'done' && !!c.audioFile);
  const exists = new Map<string, boolean>();
  if (done.length > 0)
    console.log(`[TaskGen] ${file}: checking ${done.length} done cells for audio files (${opts.audioFormat})`);
  for (const c of done) {
    let ok: boolean;
    try {
      ok = (await taskApi.CheckAudioFileExists(c.audioFile!, opts.audioFormat)) === true;
    } catch {
      ok = false;
    }
    exists.set(c.id, ok);
    console.log(`[TaskGen] ${c.id}: audioFile=${quoted(c.audioFile!)} (${opts.audioFormat}) exists=${ok}`);
  }
  return cells.filter((c) => {
    if (c.text.trim() === '') return false;
    if (!opts.skipGenerated || c.status !== 'done' || !c.audioFile) return true;
    if (exists.get(c.id)) return false;
    console.log(`[TaskGen] ${c.id}: audio file missing, will regenerate`);
    return true;
  });
}

/**
 * How one target ended. "changed": the back end refused the save, as the cell's
 * text or voice is no longer what was spoken; "deleted": the cell is gone.
 */
type CellOutcome = 'saved' | 'skipped' | 'failed' | 'lost' | 'cancelled' | 'changed' | 'deleted';

/** How often a cell that changed while it was spoken is read and spoken again. */
const CHANGED_RETRIES = 3;

/**
 * Runs `step` on the document under the name it has now. When it fails and the
 * document was renamed meanwhile (the rename's notice reaches the page before
 * any answer that finds the new name), it runs again under the new name.
 */
async function underCurrentName<T>(file: string, step: (name: string) => Promise<T>): Promise<T> {
  for (let tries = 0; ; tries++) {
    const name = currentName(file);
    try {
      return await step(name);
    } catch (e) {
      if (currentName(file) === name || tries >= 3) throw e;
    }
  }
}

/** readDocument under the name the document has now; `as` is the name it was read under. */
function readCurrent(file: string): Promise<Awaited<ReturnType<typeof readDocument>> & { as: string }> {
  return underCurrentName(file, async (name) => ({ ...(await readDocument(name)), as: name }));
}

/** The document's facts and every cell, with their audio URLs. Never imports: a deleted document stays deleted. */
async function readDocument(file: string): Promise<{ doc: FileData; cells: Cell[]; urls: Record<string, string> }> {
  const doc = await taskApi.ReadFile(file);
  const { cells, audioUrls } = await loadAllCells(file);
  return { doc, cells, urls: audioUrls };
}

/** Why a cell was left out, in the order in which a document that spoke nothing names them. */
type SkipReason = 'language' | 'engine' | 'voice' | 'nothing';
const SKIP_ORDER: readonly SkipReason[] = ['language', 'engine', 'voice', 'nothing'];

/** What a document of which every target was skipped tells the user to change. */
function spokeNothingReason(d: Dict, skips: Map<SkipReason, string>): string {
  const why = SKIP_ORDER.find((r) => skips.has(r)) ?? 'nothing';
  switch (why) {
    case 'language':
      return d.outcomes.noLanguageMatch;
    case 'engine':
      return d.generation.engineNotReady(skips.get('engine') || 'unknown');
    case 'voice':
      return d.outcomes.voiceMissing;
    default:
      return d.outcomes.nothingToSpeak;
  }
}

/** The most paragraph numbers a skip note lists for one reason. */
const SKIP_NOTE_LIMIT = 10;

/** Paragraph numbers as a note names them: "#2, #5", cut after the limit. */
function paragraphList(numbers: number[]): string {
  const at = [...new Set(numbers)].sort((a, b) => a - b).map((n) => `#${n}`);
  return at.length > SKIP_NOTE_LIMIT ? `${at.slice(0, SKIP_NOTE_LIMIT).join(', ')}, …` : at.join(', ');
}

/** Which paragraphs got no audio, and why, reason by reason in the order of their first paragraph. */
function failNote(d: Dict, failedAt: [string, number][]): string {
  const sorted = [...failedAt].sort((a, b) => a[1] - b[1]);
  return (
    [...new Set(sorted.map(([w]) => w))]
      // The reason is a failure's own text: the note puts its own full stop after it.
      .map((why) =>
        d.step3.failedWhy(
          paragraphList(sorted.filter(([w]) => w === why).map(([, n]) => n)),
          why.replace(/[.。]+$/, ''),
        ),
      )
      .join(' ')
  );
}

/** Which paragraphs (numbers from 1) were left out, and why, reason by reason in the order met. */
function skipNote(d: Dict, skippedAt: [SkipReason, number][], skips: Map<SkipReason, string>): string {
  const parts: string[] = [];
  const sorted = [...skippedAt].sort((a, b) => a[1] - b[1]);
  for (const why of new Set(sorted.map(([w]) => w))) {
    const list = paragraphList(sorted.filter(([w]) => w === why).map(([, n]) => n));
    const reason =
      why === 'nothing'
        ? d.step3.skipNothing
        : why === 'language'
          ? d.step3.skipLanguage
          : why === 'voice'
            ? d.step3.skipVoice
            : d.generation.engineNotReady(skips.get('engine') || 'unknown');
    parts.push(d.step3.skippedWhy(list, reason));
  }
  return parts.join(' ');
}

/** How often a document is read again for paragraphs that need speech before its merge. */
const CATCH_UP_ROUNDS = 3;

/** The back end's failure for a document whose data file is gone. */
const NO_DOCUMENT = 'failed to load file data';

/** Whether the merge takes the cell as it reads now: done, with its file there. */
function inMerge(c: Cell, audioExists: Record<string, boolean>): boolean {
  return c.status === 'done' && !!c.audioFile && !!audioExists[c.id];
}

/** Whether the merged file holds the cell as it reads now: done, and joined from the file it names. */
function inBook(c: Cell, joined: ReadonlyMap<string, string>): boolean {
  return c.status === 'done' && !!c.audioFile && joined.get(c.id) === c.audioFile;
}

/** Speaks one document; answers whether it succeeded. */
async function processDocument(file: string, run: RunContext): Promise<boolean> {
  const { d, opts } = run;
  setDoc(file, { status: 'generating', progress: { current: 0, total: 0 } });
  try {
    let { doc, cells, urls } = await readCurrent(file);
    let targets = await taskTargets(file, cells, opts);
    if (targets.length > 0) {
      const voiceless = targets.filter((c) => !resolveVoiceKey(c, doc) && !nothingToSpeak(c, doc.mode)).length;
      if (voiceless > 0) {
        setDoc(file, { status: 'failed', error: d.toast.taskMissingVoice(voiceless) });
        return false;
      }
    }
    let skipped = 0;
    let attempted = 0;
    /** Reasons of the skips (with the engine's name for an engine that is not ready). */
    const skips = new Map<SkipReason, string>();
    /** The skipped paragraphs' reasons and numbers (from 1, in the document). */
    const skippedAt: [SkipReason, number][] = [];
    /** The paragraphs without audio: why, and their numbers. */
    const failedAt: [string, number][] = [];
    /** Cells skipped or failed in this run: not spoken again, and named by their own note. */
    const settled = new Set<string>();
    /** Cells that changed each time they were spoken. */
    const stillChanging = new Set<string>();
    const paragraphOf = (id: string, fallback: number) => {
      const at = cells.findIndex((c) => c.id === id);
      return at >= 0 ? at + 1 : fallback;
    };
    let total = targets.length;
    for (let round = 0; ; round++) {
      for (let i = 0; i < targets.length; i++) {
        if (cancelFlag || currentProjectCounter() !== run.counter) {
          setDoc(file, { status: 'cancelled' });
          return false;
        }
        setDoc(file, { status: 'generating', progress: { current: attempted, total }, skipped });
        attempted++;
        let outcome: CellOutcome;
        let why = '';
        for (let reread = 0; ; reread++) {
          outcome = await speakCell(
            file,
            doc,
            targets[i],
            urls[targets[i].id],
            run,
            (reason, detail = '') => {
              skips.set(reason, detail);
              skippedAt.push([reason, paragraphOf(targets[i].id, i + 1)]);
            },
            (reason) => (why = reason),
          );
          if (outcome !== 'changed' || reread >= CHANGED_RETRIES) break;
          // The document changed while the task spoke it: the rest is spoken as it is now.
          ({ doc, cells, urls } = await readCurrent(file));
          const now = new Map(cells.map((c) => [c.id, c]));
          for (let j = i; j < targets.length; j++) targets[j] = now.get(targets[j].id) ?? targets[j];
          if (!now.has(targets[i].id)) {
            outcome = 'deleted';
            break;
          }
        }
        if (outcome === 'cancelled') {
          setDoc(file, { status: 'cancelled' });
          return false;
        }
        if (outcome === 'skipped') {
          skipped++;
          settled.add(targets[i].id);
        } else if (outcome === 'failed') {
          settled.add(targets[i].id);
          failedAt.push([why || d.toast.cellGenFailed, paragraphOf(targets[i].id, i + 1)]);
        } else if (outcome === 'changed') {
          // Still being edited: not spoken again, and named with what the merged audio lacks.
          stillChanging.add(targets[i].id);
        }
      }
      if (round >= CATCH_UP_ROUNDS) break;
      // Paragraphs that need speech now: edited after they were spoken, inserted, or brought back.
      ({ doc, cells, urls } = await readCurrent(file));
      targets = cells.filter(
        (c) => c.status !== 'done' && !settled.has(c.id) && !stillChanging.has(c.id) && !nothingToSpeak(c, doc.mode),
      );
      if (targets.length === 0) break;
      total += targets.length;
    }
    let lacking: number[] = [];
    /** Paragraphs the merge left out although nothing changed them: their audio files cannot be read. */
    let unreadable: number[] = [];
    /** Paragraphs the merged file holds that the document no longer has. */
    let deleted: number[] = [];
    /** The document as last read before the merge: the numbers the deleted paragraphs had. */
    let read = cells;
    /** Paragraphs merged again for: not again. */
    const remerged = new Set<string>();
    for (let remerge = 0; ; remerge++) {
      let mergedAs = currentName(file);
      let merge = await mergeDocument(mergedAs, opts);
      // Renamed just before the merge read it: merged under the new name.
      if (merge.error !== null && currentName(file) !== mergedAs) {
        mergedAs = currentName(file);
        merge = await mergeDocument(mergedAs, opts);
      }
      if (merge.error !== null) {
        // A document deleted meanwhile is said as such.
        if (await documentGone(currentName(file))) {
          setDoc(file, { status: 'failed', error: d.outcomes.documentDeleted });
          return false;
        }
        setDoc(file, { status: 'failed', error: d.toolbar.mergeFailed(merge.error), skipped });
        return false;
      }
      if (attempted > 0 && skipped === attempted && !merge.merged) {
        setDoc(file, { status: 'failed', error: spokeNothingReason(d, skips), skipped });
        return false;
      }
      if (!merge.merged) {
        // No audiobook came of it (the cells' audio is gone, or there was nothing to speak).
        const error = cells.some((c) => !nothingToSpeak(c, doc.mode))
          ? d.toolbar.mergeFailed(NOTHING_TO_MERGE)
          : d.outcomes.nothingToSpeak;
        setDoc(file, { status: 'failed', error, skipped });
        return false;
      }
      // The document as the merge left it, held against what the merge joined: a paragraph edited
      // during the merge, or brought back after the merge read the document, is not in the book.
      const after = await underCurrentName(file, async (name) => ({ ...(await loadAllCells(name)), as: name }));
      // A rename that landed once the merge ended (it waits for the merge) moved the audio folder:
      // the links the merge answered and those read before it are held as they read now.
      const joined = new Map([...merge.joined].map(([id, link]) => [id, currentAudioLink(file, link)]));
      const missing = after.cells.flatMap((c, i) =>
        settled.has(c.id) || nothingToSpeak(c, doc.mode) || inBook(c, joined) ? [] : [{ c, at: i + 1 }],
      );
      // One the merge read as it still reads, with its file there, was left out for its file.
      const before = new Map(read.map((c) => [c.id, c]));
      const unchanged = ({ c }: { c: Cell }) => {
        const b = before.get(c.id);
        return (
          !!b &&
          inMerge(c, after.audioExists) &&
          b.status === 'done' &&
          !!b.audioFile &&
          currentAudioLink(file, b.audioFile) === c.audioFile &&
          b.text === c.text
        );
      };
      unreadable = missing.filter(unchanged).map(({ at }) => at);
      lacking = missing.filter((m) => !unchanged(m)).map(({ at }) => at);
      // Joined cells the document no longer has (deleted after the merge read it), numbered as the
      // document read before the merge, else by their place in the merged file.
      const now = new Set(after.cells.map((c) => c.id));
      const gone = [...merge.joined.keys()].flatMap((id, i) => {
        if (now.has(id)) return [];
        const at = read.findIndex((c) => c.id === id);
        return [{ id, at: at >= 0 ? at + 1 : i + 1 }];
      });
      deleted = gone.map(({ at }) => at);
      read = after.cells;
      // Paragraphs that have their audio now (an undo brought them back after the merge read the
      // document), and paragraphs deleted meanwhile, are merged again, a few times at most; any
      // other is named on the row, as is what a merge made for it still left out or held.
      const changed = [...missing.filter((m) => !unchanged(m)).map(({ c }) => c.id), ...gone.map(({ id }) => id)];
      if (
        changed.length === 0 ||
        remerge >= CATCH_UP_ROUNDS ||
        changed.every((id) => remerged.has(id)) ||
        !missing.every(({ c }) => inMerge(c, after.audioExists))
      )
        break;
      for (const id of changed) remerged.add(id);
    }
    const notes: string[] = [];
    if (failedAt.length > 0) notes.push(failNote(d, failedAt));
    if (unreadable.length > 0) notes.push(d.outcomes.audioUnreadable(paragraphList(unreadable)));
    if (lacking.length > 0) notes.push(d.outcomes.mergeLacks(paragraphList(lacking)));
    if (deleted.length > 0) notes.push(d.outcomes.mergeHoldsDeleted(paragraphList(deleted)));
    if (notes.length > 0) {
      setDoc(file, { status: 'failed', error: notes.join(' '), skipped });
      return false;
    }
    // Only a complete audiobook lets the paragraph audio go: a rerun needs it otherwise.
    if (opts.discardPartial) await cleanCells(currentName(file), opts);
    if (skipped > 0) set((s) => ({ skipNotes: { ...s.skipNotes, [file]: skipNote(d, skippedAt, skips) } }));
    setDoc(file, { status: 'success', skipped });
    return true;
  } catch (e) {
    // A document deleted meanwhile is said as such, not by its data file's path.
    const error = (await documentGone(currentName(file)))
      ? d.outcomes.documentDeleted
      : errorText(e) || d.toast.taskUnknownError;
    setDoc(file, { status: 'failed', error });
    return false;
  }
}

/**
 * Whether the document's data file is gone (deleted). Its source may still sit
 * in the project folder, where the project lists it: that is no document to speak.
 */
async function documentGone(file: string): Promise<boolean> {
  try {
    await underCurrentName(file, taskApi.ReadFile);
    return false;
  } catch (e) {
    return errorText(e).startsWith(DOCUMENT_NOT_FOUND);
  }
}

/** One target cell: checks, synthesis and save, with the wait for a lost server. */
async function speakCell(
  file: string,
  doc: FileData,
  cell: Cell,
  oldUrl: string | undefined,
  run: RunContext,
  noteSkip: (why: SkipReason, detail?: string) => void,
  noteFailure: (why: string) => void,
): Promise<CellOutcome> {
  const { d } = run;
  const skip = (why: SkipReason, detail?: string): CellOutcome => {
    noteSkip(why, detail);
    return 'skipped';
  };
  const fail = (why: string): CellOutcome => {
    noteFailure(why);
    return 'failed';
  };
  if (nothingToSpeak(cell, doc.mode)) return skip('nothing');
  const key = resolveVoiceKey(cell, doc);
  let engine = '';
  for (;;) {
    // A server that is down (lost, restarting) is waited for before the engine
    // check, which would otherwise leave every remaining cell out.
    if (useController.getState().status !== 'ready') {
      const back = await waitForServerReady({ signal: abort?.signal, timeoutMs: run.hooks.readyTimeoutMs });
      if (cancelFlag) return 'cancelled';
      if (!back) {
        console.error(`[TaskGen] Cell ${cell.id} failed: the speech server is not ready`);
        return fail(d.ttsStatus.offline);
      }
    }
    let voice: Voice | null;
    try {
      voice = await docApi.GetVoiceDetail(key);
    } catch {
      return skip('voice');
    }
    // A key the catalogue does not know cannot be spoken; it is left out like a failed look-up.
    if (!voice || !voice.key) return skip('voice');
    engine = voice.engine ?? '';
    if (isEngineReady(engine, useController.getState().engines)) break;
    // The server went away during the look-up (its engine map is empty until it
    // is back): wait for it as above instead of leaving the cell out.
    if (useController.getState().status !== 'ready') continue;
    warnOnce(run, `engine:${engine}`, () =>
      toast.warning(d.generation.engineNotReady(engine || 'unknown'), {
        action: { label: d.generation.enableModel, onClick: () => openModelManager() },
      }),
    );
    return skip('engine', engine);
  }
  await Promise.all([ensureManifest(), languageIdentifierReady()]);
  const verdict = detectLanguage(stripMarkdown(cell.text), key, 'en');
  if (!verdict.supported) {
    if (useSettings.getState().settings.skipUnsupportedLang) return skip('language');
    warnOnce(run, `${verdict.reason ?? ''}:${verdict.detectedName}`, () =>
      toast.warning(unsupportedMessage(d, verdict, true)),
    );
  }
  for (;;) {
    const lossesBefore = serverLossesHeard();
    try {
      const result = await generateCellAudio({
        text: spokenCellText(cell, doc.mode),
        voiceKey: key,
        trackingFlow: 'task',
        trackingEngine: engine,
      });
      if (result.totalSamples <= 0) {
        console.error(`[TaskGen] Cell ${cell.id} failed:`, d.toast.cellTTSNoAudio);
        return fail(d.toast.cellTTSNoAudio);
      }
      if (currentProjectCounter() !== run.counter) return 'cancelled';
      await audioEncodersReady();
      const b64 = pcmToFormatBase64(concatChunks(result.chunks), run.opts.audioFormat === 'mp3' ? 'mp3' : 'wav');
      const p = synthesisParams(cell, doc);
      if (oldUrl) player.stopIfURL(oldUrl);
      const spoken = { text: cell.text, voiceKey: key };
      for (let renames = 0; ; renames++) {
        const name = currentName(file);
        try {
          await docApi.SaveRawAudio(name, cell.id, b64, run.opts.audioFormat, p.speed, p.pitch, p.volume, spoken);
          return 'saved';
        } catch (e) {
          // Renamed while the cell was saved: it is saved again under the new name.
          if (currentName(file) === name || renames >= 3) throw e;
        }
      }
    } catch (e) {
      const text = errorText(e);
      if (text === CELL_NOT_FOUND) {
        console.log(`[TaskGen] Cell ${cell.id} was deleted while it was spoken`);
        return 'deleted';
      }
      if (text.startsWith(CELL_CHANGED)) {
        console.log(`[TaskGen] Cell ${cell.id}: ${text}`);
        return 'changed';
      }
      // The document itself is gone: nothing more of it can be saved.
      if (text.startsWith(NO_DOCUMENT) || (await documentGone(currentName(file)))) throw e;
      // The server found nothing to speak in it either.
      if (text === ERR_EMPTY_TEXT) return skip('nothing');
      if (!(await lostTheServer(text))) {
        console.error(`[TaskGen] Cell ${cell.id} failed:`, e);
        return fail(text || d.toast.cellGenFailed);
      }
      // The speech server went away: wait until it is ready and speak the same cell again.
      const back = await waitForServerReady({
        signal: abort?.signal,
        timeoutMs: run.hooks.readyTimeoutMs,
        lossesBefore,
      });
      if (cancelFlag) return 'cancelled';
      if (!back) {
        console.error(`[TaskGen] Cell ${cell.id} failed: the speech server did not come back`);
        return fail(d.ttsStatus.offline);
      }
    }
  }
}

/**
 * Merges the document. Answers the merge's failure (null when none), whether
 * a merged file was written (not when the document had no audio to merge),
 * and the cells it joined (id to the audio file it read).
 */
async function mergeDocument(
  file: string,
  opts: TaskOptions,
): Promise<{ error: string | null; merged: boolean; joined: Map<string, string> }> {
  const format = taskMergeFormat(opts.audioFormat);
  try {
    const info = await docApi.GetFullAudioInfo(file, format);
    if (info?.url) player.stopIfURL(info.url);
  } catch {
    // Only used to stop a playing old merge.
  }
  const joined = new Map<string, string>();
  try {
    const report = await taskApi.MergeFileAudioReport(file, format);
    const cells: MergedCell[] = Array.isArray(report?.joined) ? report.joined : [];
    for (const c of cells) joined.set(c.id, c.audioFile);
  } catch (e) {
    const msg = errorText(e);
    // A document without any generated cell has nothing to merge; that is no failure.
    if (msg === NOTHING_TO_MERGE) return { error: null, merged: false, joined };
    console.warn(`[TaskGen] ${file}: merge failed`, e);
    return { error: msg || dict().toast.taskUnknownError, merged: false, joined };
  }
  return { error: null, merged: true, joined };
}

/** Removes the document's paragraph audio of the task's format, keeping the merged file. */
async function cleanCells(file: string, opts: TaskOptions): Promise<void> {
  try {
    await taskApi.CleanCellAudio(file, opts.audioFormat);
  } catch (e) {
    // The cell files stay beside a good merged file: nothing is lost.
    console.warn(`[TaskGen] ${file}: clean-up failed`, e);
  }
}
