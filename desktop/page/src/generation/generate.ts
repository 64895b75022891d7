// Paragraph generation (one cell) and file generation (the new and changed
// cells, or all of them) of the open document, with the merge at the end.
import { toast } from 'sonner';
import { t, type Dict } from '../i18n';
import { lockChannel, lockLabel, takeLock, type LockHandle } from '../shared/generationLock';
import { player } from '../shared/audioPlayer';
import { useSettings, cellAudioFormat, currentLanguage } from '../settings/settings';
import { languageName } from '../i18n/languages';
import { ensureManifest } from '../models/manifest';
import { telemetry } from '../shared/telemetry';
import { openModelManager, openSettings, useController, waitForServerReady } from '../shared/controller';
import { serverLossesHeard } from '../shared/serverCrashes';
import { cleanTextForSpeech, stripMarkdown, withoutStageDirection } from '../speech/spokenText';
import { ERR_EMPTY_TEXT, generateCellAudio, lostTheServer } from '../speech/streamClient';
import { audioEncodersReady, concatChunks, pcmToFormatBase64 } from '../speech/audioEncoders';
import { detectLanguage, languageIdentifierReady, type LangVerdict } from '../speech/languageCheck';
import { isEngineReady, resolveVoiceKey } from '../speech/voiceRules';
import { speakingRole } from '../speech/narrator';
import { CELL_CHANGED, docApi } from '../bridge/documentApi';
import { loadAllCells, projectApi } from '../bridge/projectApi';
import { editorHost, type EditorHost } from './editorHost';
import { synthesisParams } from './voiceParams';
import { currentProjectCounter, setCellError, setProgress, useGeneration } from './generationStore';
import { NARRATOR, type Cell, type FileData, type Voice } from '../bridge/types';
import { errorText } from '../shared/errorText';

const set = useGeneration.setState;
const get = useGeneration.getState;

/** Format of a cell's own audio: the setting, "wav" when it is absent. */
export function cellFormat(): 'wav' | 'mp3' | 'm4a' {
  const f = useSettings.getState().settings.audioFormat;
  if (!f) return 'wav';
  return cellAudioFormat({ audioFormat: f });
}

/** Format of the merged document: "m4b" for M4A cells, else the setting ("mp3" when absent). */
export function mergeFormat(setting: string | undefined = useSettings.getState().settings.audioFormat): string {
  if (!setting) return 'mp3';
  if (setting === 'm4a') return 'm4b';
  return setting;
}

function busyToast(): void {
  const d = t();
  toast.info(d.task.pleaseWait(lockLabel(lockChannel() ?? '', d.generation.channelLabel)));
}

function enableModelAction(d: Dict) {
  return { label: d.generation.enableModel, onClick: () => openModelManager() };
}

function failCell(cellId: string, text: string): void {
  editorHost()?.patchCell(cellId, { status: 'error' });
  setCellError(cellId, text);
}

/**
 * A save the back end refused: the cell's text or voice changed while its
 * audio was made. The cell is shown as stored: stale with its earlier audio,
 * else idle.
 */
function changedWhileSpoken(host: EditorHost, cellId: string): void {
  const local = host.cells().find((c) => c.id === cellId);
  host.patchCell(cellId, { status: local?.audioFile ? 'stale' : 'idle' });
}

/**
 * The message of an unsupported-language verdict; `spoken` when the language
 * check is off and the text is spoken all the same.
 */
export function unsupportedMessage(d: Dict, v: LangVerdict, spoken = false): string {
  // No language at all: the verdict's "unknown" is no language name to show.
  if (!v.reason) return d.generation.noLanguage;
  if (spoken) return d.generation.spokenAnyway(v.detectedName, v.voiceName || v.voiceEngine || 'TTS');
  if (v.reason === 'voice_mismatch')
    return d.generation.voiceMismatch(v.detectedName, v.voiceName || v.reason, v.voiceLang ?? '');
  return d.generation.engineUnsupported(v.detectedName, v.voiceEngine || v.reason || 'TTS');
}

function dictLanguage(voice: Voice): string | null {
  if ((voice.engine ?? '') !== 'kokoro') return null;
  const lang = (voice.lang ?? '').split('-')[0];
  return lang === 'zh' || lang === 'ja' ? lang : null;
}

function dictMissing(voice: Voice): string | null {
  const lang = dictLanguage(voice);
  if (!lang) return null;
  const dicts = useController.getState().kokoroDicts;
  if (!dicts) return null;
  return dicts[lang] ? null : lang;
}

/** The dictionary's language in the interface language ("Chinese" in English). */
function dictName(lang: string): string {
  return languageName(lang, currentLanguage());
}

/**
 * Stores an audio save's answer in the editor. The local text wins when the
 * cell was edited while its audio was being made: the new audio belongs to
 * the old text, so the cell is stale.
 */
async function storeSavedCell(
  host: EditorHost,
  file: FileData,
  spokenText: string,
  cellId: string,
  res: Awaited<ReturnType<typeof docApi.SaveRawAudio>>,
): Promise<void> {
  const local = host.cells().find((c) => c.id === cellId);
  const edited = !!local && local.text !== spokenText;
  const cell: Cell = edited ? { ...res.cell, text: local!.text, status: 'stale' } : res.cell;
  host.setCellAudio(cell, res.audioUrl || undefined, !!res.audioExists);
  set((s) => ({ audioGenCount: s.audioGenCount + 1 }));
  if (edited && !host.hasPendingEdit(cellId)) {
    // The edit reached the disk before the audio did; mark it stale there too.
    try {
      await projectApi.SaveCellsDelta(file.fileName, {
        updated: [{ id: cellId, text: local!.text, status: 'stale' }],
        inserted: [],
        deleted: [],
      });
    } catch (e) {
      console.warn('[generate] could not mark an edited cell stale', e);
    }
  }
}

// ---- paragraph generation ---------------------------------------------------

/** The entry check of the cell buttons: the server must be ready. */
export function requestCellGeneration(cellId: string): void {
  const status = useController.getState().status;
  if (status !== 'ready') {
    const d = t();
    toast.info(status === 'starting' ? d.ttsStatus.engineLoading : d.ttsStatus.engineOffline);
    return;
  }
  void generate(cellId);
}

export async function generate(cellId: string): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return;
  const counter = currentProjectCounter();
  const first = host.cells().find((c) => c.id === cellId);
  if (!first || first.text.trim() === '') return;
  const lock = takeLock('project');
  if (!lock) {
    busyToast();
    return;
  }
  const d = t();
  const blocked = (reason: string) => telemetry.paragraphTTSComplete('blocked', reason, 0, 0);
  try {
    await host.saveCells();
    const cell = host.cells().find((c) => c.id === cellId) ?? first;
    const doc = host.currentFile() ?? file;
    const key = resolveVoiceKey(cell, doc);
    if (!key) {
      const inScript = doc.mode === 'script' && (doc.roles?.length ?? 0) > 0;
      toast.info(inScript ? d.generation.noVoiceRole(cell.role || NARRATOR) : d.generation.noVoice);
      return;
    }
    let voice: Voice | null;
    try {
      voice = await docApi.GetVoiceDetail(key);
    } catch {
      toast.info(d.generation.noVoiceNotFound);
      blocked('voice_not_found');
      return;
    }
    if (voice && voice.key) {
      const engine = voice.engine ?? '';
      if (!isEngineReady(engine, useController.getState().engines)) {
        const msg = d.generation.engineNotReady(engine || 'unknown');
        toast.warning(msg, { action: enableModelAction(d) });
        failCell(cellId, msg);
        blocked(`engine_not_ready:${engine}`);
        return;
      }
      const missing = dictMissing(voice);
      if (missing) {
        const msg = d.generation.dictNotInstalled(dictName(missing));
        toast.warning(msg, { action: enableModelAction(d) });
        failCell(cellId, msg);
        blocked(`dict_not_installed:${missing}`);
        return;
      }
    }
    host.patchCell(cellId, { status: 'generating' });
    setCellError(cellId, null);
    await Promise.all([ensureManifest(), languageIdentifierReady()]);
    const settings = useSettings.getState().settings;
    const verdict = detectLanguage(stripMarkdown(cell.text), key, settings.language || 'en');
    if (!verdict.supported) {
      const msg = unsupportedMessage(d, verdict, !settings.skipUnsupportedLang);
      if (settings.skipUnsupportedLang) {
        toast.warning(msg, { action: { label: d.settings.title, onClick: () => openSettings() } });
        failCell(cellId, msg);
        setProgress(cellId, null);
        blocked(`lang_unsupported:${verdict.detectedName}`);
        return;
      }
      toast.warning(msg);
    }
    await synthesiseAndSave(host, doc, cell, key, voice?.engine ?? '', counter, 'paragraph');
  } finally {
    setProgress(cellId, null);
    lock.release();
  }
}

/**
 * Synthesis, encoding and the audio save of one cell. Failures land on the
 * cell; answers for a project that is no longer open are dropped.
 */
async function synthesiseAndSave(
  host: EditorHost,
  doc: FileData,
  cell: Cell,
  key: string,
  engine: string,
  counter: number,
  flow: 'paragraph' | 'file',
  signal?: AbortSignal,
): Promise<'saved' | 'failed' | 'gone' | 'changed'> {
  const d = t();
  const started = Date.now();
  try {
    await languageIdentifierReady();
    if (flow === 'paragraph')
      telemetry.paragraphTTSStart(detectLanguage(stripMarkdown(cell.text), key).language, cell.text.length);
    const result = await generateCellAudio({
      text: spokenCellText(cell, doc.mode),
      voiceKey: key,
      trackingFlow: flow,
      trackingEngine: engine,
      signal,
      onProgress: (pct) => setProgress(cell.id, pct),
    });
    if (result.totalSamples <= 0) throw new Error(d.toast.cellTTSNoAudio);
    if (flow === 'paragraph') telemetry.paragraphTTSComplete('success', '', 0, (Date.now() - started) / 1000);
    if (currentProjectCounter() !== counter) return 'gone';
    const format = cellFormat();
    await audioEncodersReady();
    const b64 = pcmToFormatBase64(concatChunks(result.chunks), format);
    const p = synthesisParams(cell, doc);
    const oldUrl = host.audioUrl(cell.id);
    if (oldUrl) player.stopIfURL(oldUrl);
    const res = await docApi.SaveRawAudio(doc.fileName, cell.id, b64, format, p.speed, p.pitch, p.volume, {
      text: cell.text,
      voiceKey: key,
    });
    if (currentProjectCounter() !== counter) return 'gone';
    await storeSavedCell(host, doc, cell.text, cell.id, res);
    if (flow === 'paragraph' && res.audioUrl) set({ autoPlayCellId: cell.id });
    return 'saved';
  } catch (e) {
    if (currentProjectCounter() !== counter) return 'gone';
    const text = errorText(e) || d.toast.cellGenFailed;
    if (text.startsWith(CELL_CHANGED)) {
      if (flow === 'paragraph') telemetry.paragraphTTSComplete('failed', text, 0, 0);
      changedWhileSpoken(host, cell.id);
      return 'changed';
    }
    if (flow === 'paragraph') {
      if (text === ERR_EMPTY_TEXT) telemetry.paragraphTTSComplete('blocked', 'empty_text', 0, 0);
      else telemetry.paragraphTTSComplete('failed', text, 0, 0);
      failCell(cell.id, text);
      return 'failed';
    }
    throw Object.assign(new Error(text), { cellFailure: true });
  }
}

// ---- file generation ----------------------------------------------------------

let cancelFlag = false;
let runAbort: AbortController | null = null;
// Set once a wait for the lost speech server gave up: the run's later cells
// fail at once instead of each waiting as long again.
let serverGaveUp = false;

export function cancelFileGeneration(): void {
  if (!get().fileGenProgress) return;
  cancelFlag = true;
  set({ fileGenCancelling: true });
  // A wait for the server to come back has nothing to finish: end it now.
  runAbort?.abort();
}

/** The text a cell is spoken from: script mode leaves out a stage direction that opens the cue. */
export function spokenCellText(cell: Cell, mode: string | undefined): string {
  return mode === 'script' ? withoutStageDirection(cell.text) : cell.text;
}

/**
 * A cell whose text cleans to nothing (a table, a rule) or, in script mode, is
 * only a stage direction: it is skipped, never failed.
 */
export function nothingToSpeak(cell: Cell, mode?: string): boolean {
  const text = spokenCellText(cell, mode);
  return text.trim() === '' || cleanTextForSpeech(text) === '';
}

/** Whether the merge takes the cell's audio: a done cell whose file can be read. */
function merged(c: Cell, audioExists: (id: string) => boolean): boolean {
  return !!c.audioFile && c.status === 'done' && audioExists(c.id);
}

/** The cells a file generation speaks, in document order. */
export function fileTargets(
  cells: Cell[],
  regenerateAll: boolean,
  audioExists: (id: string) => boolean,
  mode?: string,
): Cell[] {
  // A cell counts as generated only while its audio file is really there.
  return cells.filter(
    (c) => c.text.trim() !== '' && (regenerateAll || !merged(c, audioExists)) && !nothingToSpeak(c, mode),
  );
}

/** How many cells with something to speak a merge of these cells leaves out. */
export function leftOutOfMerge(cells: Cell[], audioExists: (id: string) => boolean, mode?: string): number {
  return cells.filter((c) => c.text.trim() !== '' && !merged(c, audioExists) && !nothingToSpeak(c, mode)).length;
}

/** Distinct roles of voiceless targets, in order of first appearance. */
export function missingVoiceRoles(targets: Cell[], doc: FileData, narrator: string): string[] {
  const names: string[] = [];
  for (const c of targets) {
    if (resolveVoiceKey(c, doc)) continue;
    // Named as the roles panel shows the role that speaks it.
    const role = c.role || NARRATOR;
    const speaker = speakingRole(doc.roles, role)?.name ?? role;
    const n = speaker === NARRATOR ? narrator : speaker;
    if (!names.includes(n)) names.push(n);
  }
  return names;
}

/**
 * Whether the catalogue names a default voice, after waiting for the speech
 * server's voices when they are still on their way: a normal-mode document
 * stored before they arrived gets its voice from the back end then, so a
 * generation asks the user for none that is coming.
 */
async function defaultVoiceArrives(): Promise<boolean> {
  try {
    return !!(await docApi.GetDefaultVoiceKey(currentLanguage()));
  } catch (e) {
    console.warn('[generate] the default voice could not be looked up', e);
    return false;
  }
}

export interface FileGenOptions {
  /** Scroll to each cell while generating. */
  autoScroll?: () => boolean;
  /** Longest wait for the speech server to return after it was lost (ms). */
  readyTimeoutMs?: number;
  /** Most retries of one cell after a lost server. */
  maxRetries?: number;
}

export function requestFileGeneration(regenerateAll: boolean, opts: FileGenOptions = {}): void {
  const status = useController.getState().status;
  if (status !== 'ready') {
    const d = t();
    toast.info(status === 'starting' ? d.ttsStatus.engineLoading : d.ttsStatus.engineOffline);
    return;
  }
  void generateFile(regenerateAll, opts);
}

export async function generateFile(regenerateAll = false, opts: FileGenOptions = {}): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return;
  const counter = currentProjectCounter();
  const lock = takeLock('project-file');
  if (!lock) {
    busyToast();
    return;
  }
  cancelFlag = false;
  serverGaveUp = false;
  runAbort = new AbortController();
  set({ fileGenProgress: { current: -1, total: 0 }, fileGenCancelling: false });
  try {
    await runFile(host, file.fileName, regenerateAll, counter, lock, opts);
  } catch (e) {
    console.error('[generate] file generation failed', e);
  } finally {
    runAbort = null;
    set({ fileGenProgress: null, fileGenCancelling: false });
    lock.release();
  }
}

async function runFile(
  host: EditorHost,
  fileName: string,
  regenerateAll: boolean,
  counter: number,
  lock: LockHandle,
  opts: FileGenOptions,
): Promise<void> {
  const d = t();
  const warned = new Set<string>();
  const warnOnce = (key: string, show: () => void) => {
    if (warned.has(key)) return;
    warned.add(key);
    show();
  };
  await host.saveCells();
  let { cells, audioExists: exists } = await loadAllCells(fileName);
  if (currentProjectCounter() !== counter) return;
  let doc = host.currentFile();
  if (!doc || doc.fileName !== fileName) return;
  // Audio is judged now, not by what the editor read at load: a file deleted
  // or emptied since then is spoken again. A file the editor already found
  // unplayable counts as missing too.
  const held = new Set(host.cells().map((c) => c.id));
  const audioExists = (id: string) => !!exists[id] && (!held.has(id) || host.audioExists(id));
  // A document of nothing but tables, rules or blank paragraphs: say so rather than do nothing.
  const mode = doc.mode;
  if (cells.every((c) => nothingToSpeak(c, mode))) {
    toast.info(d.outcomes.nothingToSpeak);
    return;
  }
  let targets = fileTargets(cells, regenerateAll, audioExists, mode);
  if (targets.length > 0) {
    let missing = missingVoiceRoles(targets, doc, d.step1.narrator);
    if (missing.length > 0 && doc.mode === 'normal' && (await defaultVoiceArrives())) {
      if (cancelFlag || currentProjectCounter() !== counter) return;
      // The back end gave the document its voice meanwhile: read it again, in the editor too.
      await host.reloadFile(fileName);
      ({ cells, audioExists: exists } = await loadAllCells(fileName));
      if (cancelFlag || currentProjectCounter() !== counter) return;
      doc = host.currentFile();
      if (!doc || doc.fileName !== fileName) return;
      targets = fileTargets(cells, regenerateAll, audioExists, doc.mode);
      missing = missingVoiceRoles(targets, doc, d.step1.narrator);
    }
    if (missing.length > 0) {
      set({ fileGenProgress: null, voiceError: d.generation.missingVoiceRoles(missing.join(', ')) });
      return;
    }
    set({ fileGenProgress: { current: 0, total: targets.length } });
    const maxRetries = opts.maxRetries ?? 5;
    for (let i = 0; i < targets.length; i++) {
      if (cancelFlag || currentProjectCounter() !== counter || !lock.active) break;
      const target = targets[i];
      let cell = host.cells().find((c) => c.id === target.id) ?? target;
      set({ fileGenProgress: { current: i, total: targets.length } });
      if (opts.autoScroll?.()) host.scrollToCell(cell.id);
      let retries = 0;
      let changes = 0;
      for (;;) {
        // The document as it is now: a role's voice changed during the run is the one spoken.
        const now = host.currentFile();
        const lossesBefore = serverLossesHeard();
        const outcome = await fileCell(host, now?.fileName === fileName ? now : doc, cell, counter, warnOnce, d, opts);
        if (outcome === 'changed' && changes++ < CHANGED_RETRIES) {
          // Edited or re-voiced while it was spoken: spoken again as it is now.
          cell = host.cells().find((c) => c.id === target.id) ?? cell;
          continue;
        }
        if (outcome !== 'lost') break;
        // The speech server went away: wait for it and speak the same cell again.
        host.patchCell(cell.id, { status: 'idle' });
        setProgress(cell.id, null);
        const back =
          retries < maxRetries &&
          (await waitForServerReady({ signal: runAbort?.signal, timeoutMs: opts.readyTimeoutMs, lossesBefore }));
        retries++;
        if (!back || cancelFlag || currentProjectCounter() !== counter) {
          if (!cancelFlag && currentProjectCounter() === counter) {
            serverGaveUp = true;
            failCell(cell.id, d.ttsStatus.offline);
          }
          break;
        }
        setCellError(cell.id, null);
      }
      setProgress(cell.id, null);
      if (currentProjectCounter() !== counter) return;
    }
  }
  if (cancelFlag || currentProjectCounter() !== counter) return;
  // What the merge is about to take, read again: a cell that failed now but
  // kept its earlier audio is in it, one whose file went missing is not.
  let leftOut = 0;
  try {
    const now = await loadAllCells(fileName);
    leftOut = leftOutOfMerge(now.cells, (id) => !!now.audioExists[id], doc.mode);
  } catch (e) {
    console.warn('[generate] could not count the cells the merge leaves out', e);
  }
  if (currentProjectCounter() !== counter) return;
  if ((await mergeDocument(fileName)) && leftOut > 0) toast.warning(d.toolbar.mergeLeavesOut(leftOut));
}

type CellOutcome = 'saved' | 'failed' | 'skipped' | 'lost' | 'gone' | 'changed';

/** How often a cell that changed while it was spoken is spoken again. */
const CHANGED_RETRIES = 3;

async function fileCell(
  host: EditorHost,
  doc: FileData,
  cell: Cell,
  counter: number,
  warnOnce: (key: string, show: () => void) => void,
  d: Dict,
  opts: FileGenOptions,
): Promise<CellOutcome> {
  const key = resolveVoiceKey(cell, doc);
  let voice: Voice | null;
  let engine: string;
  for (;;) {
    // A server that is down (crashed, restarting) is waited for before the
    // engine check, which would otherwise fail every remaining cell.
    if (useController.getState().status !== 'ready') {
      const back =
        !serverGaveUp && (await waitForServerReady({ signal: runAbort?.signal, timeoutMs: opts.readyTimeoutMs }));
      if (cancelFlag || currentProjectCounter() !== counter) return 'gone';
      if (!back) {
        serverGaveUp = true;
        failCell(cell.id, d.ttsStatus.offline);
        return 'failed';
      }
    }
    host.patchCell(cell.id, { status: 'generating' });
    setCellError(cell.id, null);
    try {
      voice = await docApi.GetVoiceDetail(key);
    } catch {
      voice = null;
    }
    if (!voice || !voice.key) {
      // A catalogue without this voice cannot speak it: never ask the engine.
      toast.info(d.generation.noVoiceNotFound);
      failCell(cell.id, d.generation.noVoiceNotFound);
      return 'failed';
    }
    engine = voice.engine ?? '';
    if (isEngineReady(engine, useController.getState().engines)) break;
    // The server went away during the look-up (its engine map is empty until
    // it is back): wait for it as above.
    if (useController.getState().status !== 'ready') {
      host.patchCell(cell.id, { status: cell.status });
      continue;
    }
    const msg = d.generation.engineNotReady(engine || 'unknown');
    warnOnce(`engine:${engine}`, () => toast.warning(msg, { action: enableModelAction(d) }));
    failCell(cell.id, msg);
    return 'failed';
  }
  const missing = dictMissing(voice);
  if (missing) {
    const msg = d.generation.dictNotInstalled(dictName(missing));
    warnOnce(`dict:${missing}`, () => toast.warning(msg, { action: enableModelAction(d) }));
    failCell(cell.id, msg);
    return 'failed';
  }
  await Promise.all([ensureManifest(), languageIdentifierReady()]);
  const settings = useSettings.getState().settings;
  const verdict = detectLanguage(stripMarkdown(cell.text), key, settings.language || 'en');
  if (!verdict.supported) {
    const msg = unsupportedMessage(d, verdict, !settings.skipUnsupportedLang);
    // Refused or not, the run says so once per reason and language: the cell itself may be far off screen.
    const settingsAction = { label: d.settings.title, onClick: () => openSettings() };
    warnOnce(`${verdict.reason ?? ''}:${verdict.detectedName}`, () =>
      toast.warning(msg, settings.skipUnsupportedLang ? { action: settingsAction } : undefined),
    );
    if (settings.skipUnsupportedLang) {
      failCell(cell.id, msg);
      return 'failed';
    }
  }
  try {
    return await synthesiseAndSave(host, doc, cell, key, engine, counter, 'file');
  } catch (e) {
    const text = errorText(e) || d.toast.cellGenFailed;
    if (text === ERR_EMPTY_TEXT) {
      // The server found nothing to speak in it: a skip, as for a table.
      host.patchCell(cell.id, { status: cell.status });
      return 'skipped';
    }
    // A server lost with the stream is waited for and the cell spoken again;
    // a stream that a ready server broke off is a failed cell.
    if (await lostTheServer(text)) return 'lost';
    failCell(cell.id, text);
    return 'failed';
  }
}

/** The merge's answer for a document without any generated cell. */
export const NOTHING_TO_MERGE = 'no audio to merge';

/** Merges the document's audio; answers whether a merged file was written. */
async function mergeDocument(fileName: string): Promise<boolean> {
  const format = mergeFormat();
  try {
    const info = await docApi.GetFullAudioInfo(fileName, format);
    if (info?.url) player.stopIfURL(info.url);
  } catch {
    // Only used to stop a playing old merge.
  }
  try {
    await docApi.MergeFileAudio(fileName, format);
    return true;
  } catch (e) {
    const msg = errorText(e);
    // A document without any generated cell has nothing to merge; that is no failure.
    if (msg !== NOTHING_TO_MERGE) toast.error(t().toolbar.mergeFailed(msg));
    return false;
  }
}
