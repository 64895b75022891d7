// The document editor's state: the open document and its loaded cells, paging,
// delayed saving of text edits, cell insertion and deletion, and the document
// operations that the sidebar calls.
//
// State (read with useEditor(selector) or editor.get()):
//   currentFile, loading, loadingFileName, fileChanged, conversionProgress
//   (-1 when none; isConverting() = value >= 0), selectedCellId, audioUrls,
//   audioExists, hasMore, loadingMore, totalCells, voiceCoverMap, voiceNameMap,
//   cellCoverUrls, cellVoiceNames, showPdfLangDialog, reconvertBusy,
//   cellProgress, cellErrors, selectedCellVisible.
//
// Operations (module functions, also gathered in `editor`):
//   openFile(name, skipPdfHint?, imported?)  reloadOpenFile(name)  initMode(mode)  createNewFile()  reparse()
//   reconvertPDF(language) -> boolean  deleteFile(name, withAudio)
//   removeFileFromProject(name)  renameFile(name, newName)  leaveProject()  resetFile()
//   loadMore()  addCell()  updateCellText(id, text)  saveCells()  deleteCell(id)
//   deleteCellAndSelectNeighbour(id)  deleteCellByButton(id)  undoCellDeletion(focus?, of?)
//                                 (undoable deletions by key and by button, and their undo,
//                                 per document: also into a document no longer open)
//   forgetDeletions(name)         a document replaced or gone: its deletions are no longer undoable
//   flushEdits()  (before a close: every pending edit saved, or the failure)
//   selectCell(id | null, focus?)  scrollToCell(id)
//
// For the generation and voice panels:
//   seq()                         the request sequence; compare before applying a late answer
//   setCellStatus(id, status)     page-only marks ("generating", "error", "idle"); never saved as such
//   applySavedCell(cell, url, exists)  a cell answered by SaveRawAudio; an edit typed
//                                 meanwhile is kept and the cell stays "stale"
//   replaceCell(cell)             a cell whose fields were saved elsewhere (voice params, role)
//   setCellAudio(id, url, exists), setCellProgress(id, pct | null), setCellError(id, text | null)
//   cellAudioFailed(id)           a cell's audio would not play: tells why (its file gone, or unavailable)
//   refreshVoiceMaps()            covers and names of the keys in view
//   setScrollHandler(fn)          the view registers how a cell is scrolled into view
//
// A text save that fails is shown (with Retry) and its edits stay pending.
// Another document (an open, a new text) replaces the open one only once its
// edits are saved: when they will not save, the document stays with the
// failure shown, and the same request made again goes ahead without them.
// A document renamed by any page (also once the merge its rename waited for
// ended) is followed to its new name, its edits with it. Edits refused
// because another page opened another project stay in the page, whatever is
// asked, until this page's project is open again.
//
// Every open, new text and reset raises the request sequence; an answer that
// arrives for an older value is dropped, so a slow answer of document A never
// shows up after document B was opened.
import { create } from 'zustand';
import { toast } from 'sonner';
import { onEvent, projectChanged } from '../bridge/call';
import { ttsFilePrefix } from '../bridge/endpoint';
import { cellAudioGone } from '../bridge/documentApi';
import { loadAllCells, projectApi } from '../bridge/projectApi';
import { t } from '../i18n';
import { setConversionActive, UNSAVED_EDITS_NOTICE } from '../shared/controller';
import { player } from '../shared/audioPlayer';
import { openingProject, openProjectByPath, refreshFiles, useProject } from '../workspace/projectStore';
import { currentLanguage } from '../settings/settings';
import { hasOcrCode, ocrCodeLanguage, ocrLanguage, shortName, baseName } from '../workspace/workspaceRules';
import { langDisplayName } from '../speech/languageCheck';
import type { CellDelta, FileData, Cell } from '../bridge/types';
import { errorText } from '../shared/errorText';
import { cleanTextForSpeech } from '../speech/spokenText';
import { speakingRole } from '../speech/narrator';
import { ERR_EMPTY_TEXT } from '../speech/streamClient';
import { noteRenamed } from '../tasks/renames';

export const PAGE_SIZE = 50;
export const SAVE_DELAY_MS = 300;
export const LOAD_MORE_THRESHOLD_PX = 300;
/** How long a rename runs before it is shown under way (it waits for a merge of the document). */
export const RENAME_NOTICE_MS = 400;
/** The shared player's owner id of the editor's cells. */
export const EDITOR_OWNER = 'editor';

/** Statuses that a text edit may write; the others only mark work in the page. */
const STORED_STATUSES = new Set(['idle', 'done', 'stale']);

export type OpenDocument = FileData & { cells: Cell[] };

export interface EditorState {
  currentFile: OpenDocument | null;
  loading: boolean;
  loadingFileName: string;
  fileChanged: boolean;
  conversionProgress: number;
  selectedCellId: string | null;
  audioUrls: Record<string, string>;
  audioExists: Record<string, boolean>;
  hasMore: boolean;
  loadingMore: boolean;
  totalCells: number;
  voiceCoverMap: Record<string, string>;
  voiceNameMap: Record<string, string>;
  cellCoverUrls: Record<string, string | null>;
  cellVoiceNames: Record<string, string>;
  showPdfLangDialog: boolean;
  reconvertBusy: boolean;
  /** Generation progress (0-100) and error texts per cell, set by the generation part. */
  cellProgress: Record<string, number>;
  cellErrors: Record<string, string>;
  /** Whether the selected cell is in the scroll area's view (no selection counts as visible). */
  selectedCellVisible: boolean;
  /** The loaded cells' ids in order; unchanged by text and status edits, so the list re-renders only when cells come or go. */
  cellIds: string[];
  /**
   * Where the selected cell takes the focus: its text editor, or its frame
   * (after Escape in the editor, or a deletion by key), where the cell list's
   * keys (delete, undo) act and typed letters change no text.
   */
  selectionFocus: 'editor' | 'frame';
}

const initial: EditorState = {
  currentFile: null,
  loading: false,
  loadingFileName: '',
  fileChanged: false,
  conversionProgress: -1,
  selectedCellId: null,
  audioUrls: {},
  audioExists: {},
  hasMore: false,
  loadingMore: false,
  totalCells: 0,
  voiceCoverMap: {},
  voiceNameMap: {},
  cellCoverUrls: {},
  cellVoiceNames: {},
  showPdfLangDialog: false,
  reconvertBusy: false,
  cellProgress: {},
  cellErrors: {},
  selectedCellVisible: true,
  cellIds: [],
  selectionFocus: 'editor',
};

export const useEditor = create<EditorState>(() => ({ ...initial }));

const get = useEditor.getState;
const set = useEditor.setState;

function sameIds(ids: string[], cells: Cell[]): boolean {
  if (ids.length !== cells.length) return false;
  for (let i = 0; i < ids.length; i++) if (ids[i] !== cells[i].id) return false;
  return true;
}

// Keeps cellIds in step with the cells, whoever changed them.
useEditor.subscribe((s) => {
  const cells = s.currentFile?.cells ?? [];
  if (!sameIds(s.cellIds, cells)) set({ cellIds: cells.map((c) => c.id) });
});

// ---- internal state -----------------------------------------------------------

let sequence = 0;
let loadedCount = 0;
/** Cells with unsaved text edits. */
const pending = new Set<string>();
/** Cells whose status the page changed by an edit (done -> stale); their status is saved too. */
const statusChanged = new Set<string>();
let saveTimer: ReturnType<typeof setTimeout> | undefined;
/** The text saves, one after another, so that a later edit never lands before an earlier one. */
let saving: Promise<void> = Promise.resolve();
let savesUnderWay = 0;
/** Cells whose last save failed and that no save has taken since. */
const unsaved = new Set<string>();
/** The request that was refused for unsaved edits; the same one again goes ahead without them. */
let refusedLeave: string | null = null;
/** The one notice of unsaved edits: a later failure replaces it, a save that takes them removes it. */
const SAVE_NOTICE = UNSAVED_EDITS_NOTICE;
let noticeShown = false;
let scrollHandler: ((id: string) => void) | null = null;

export function seq(): number {
  return sequence;
}

export function isConverting(s: Pick<EditorState, 'conversionProgress'> = get()): boolean {
  return s.conversionProgress >= 0;
}

function clearTimer(): void {
  if (saveTimer !== undefined) clearTimeout(saveTimer);
  saveTimer = undefined;
}

function dismissSaveFailure(): void {
  if (!noticeShown) return;
  noticeShown = false;
  toast.dismiss(SAVE_NOTICE);
}

function forgetPending(): void {
  clearTimer();
  pending.clear();
  statusChanged.clear();
  unsaved.clear();
  refusedLeave = null;
  dismissSaveFailure();
}

// ---- covers and names ---------------------------------------------------------

/** The address of a voice's cover, or null for none or an emoji-like cover. */
export function coverUrl(cover: string | undefined | null, filePrefix = ttsFilePrefix()): string | null {
  if (!cover) return null;
  if (Array.from(cover).length <= 4 && !cover.includes('/') && !cover.includes('.')) return null;
  if (/^(data:|https?:\/\/)/i.test(cover)) return cover;
  return filePrefix + cover.replace(/^\/+/, '');
}

/** The voice key that speaks a cell: its role's voice in script mode, else its own or the document's. */
export function cellVoiceKey(doc: FileData, cell: Cell): string {
  if (doc.mode === 'script') {
    const role = cell.role || 'auto-narrator';
    return speakingRole(doc.roles, role)?.voiceKey ?? '';
  }
  return cell.voiceParams?.voiceKey || doc.defaultVoiceParams?.voiceKey || '';
}

function keysInView(doc: OpenDocument): string[] {
  const keys = new Set<string>();
  for (const c of doc.cells) {
    const k = c.voiceParams?.voiceKey;
    if (k) keys.add(k);
  }
  if (doc.defaultVoiceParams?.voiceKey) keys.add(doc.defaultVoiceParams.voiceKey);
  if (doc.mode === 'script') for (const r of doc.roles ?? []) if (r.voiceKey) keys.add(r.voiceKey);
  return [...keys];
}

function cellVoiceMaps(doc: OpenDocument | null, covers: Record<string, string>, names: Record<string, string>) {
  const cellCoverUrls: Record<string, string | null> = {};
  const cellVoiceNames: Record<string, string> = {};
  if (doc) {
    for (const c of doc.cells) {
      const key = cellVoiceKey(doc, c);
      if (!key) continue;
      cellCoverUrls[c.id] = coverUrl(covers[key]);
      if (names[key]) cellVoiceNames[c.id] = names[key];
    }
  }
  return { cellCoverUrls, cellVoiceNames };
}

function recomputeCellVoices(): void {
  const s = get();
  set(cellVoiceMaps(s.currentFile, s.voiceCoverMap, s.voiceNameMap));
}

/** Fetches covers and names of the voice keys in view; failures leave the maps as they were. */
export async function refreshVoiceMaps(): Promise<void> {
  const doc = get().currentFile;
  if (!doc) return;
  const my = sequence;
  const keys = keysInView(doc);
  if (keys.length === 0) {
    set({ voiceCoverMap: {}, voiceNameMap: {} });
    recomputeCellVoices();
    return;
  }
  const [covers, names] = await Promise.all([
    projectApi.GetVoiceCoverMap(keys).catch(() => undefined),
    projectApi.GetVoiceNameMap(keys).catch(() => undefined),
  ]);
  if (my !== sequence) return;
  if (covers) set({ voiceCoverMap: { ...covers } });
  if (names) set({ voiceNameMap: { ...names } });
  recomputeCellVoices();
}

// ---- saving ---------------------------------------------------------------------

function showSaveFailure(e: unknown, leaving: boolean): void {
  noticeShown = true;
  const L = t();
  const error = errorText(e) || L.toast.taskUnknownError;
  // Another page opened another project: the edits wait here for this one to be open again.
  if (projectChanged(error)) {
    showProjectReplaced();
    return;
  }
  if (leaving) {
    toast.error(L.editor.saveFailedStay(error), { id: SAVE_NOTICE, duration: Infinity });
    return;
  }
  toast.error(L.editor.saveFailed(error), {
    id: SAVE_NOTICE,
    duration: Infinity,
    action: { label: L.common.retry, onClick: () => void saveCells() },
  });
}

/** The delta of the pending text edits: id and text, and a status only where an edit changed it. */
export function pendingDelta(): CellDelta | null {
  const doc = get().currentFile;
  if (!doc || pending.size === 0) return null;
  const updated: Partial<Cell>[] = [];
  for (const c of doc.cells) {
    if (!pending.has(c.id)) continue;
    const entry: Partial<Cell> = { id: c.id, text: c.text };
    if (statusChanged.has(c.id) && c.status && STORED_STATUSES.has(c.status)) entry.status = c.status;
    updated.push(entry);
  }
  return { updated, inserted: [], deleted: [] };
}

/** Sends the pending text edits after the saves under way; rejects with the failure. */
function savePending(): Promise<void> {
  clearTimer();
  const doc = get().currentFile;
  const delta = pendingDelta();
  const ids = [...pending];
  const changed = [...statusChanged];
  pending.clear();
  statusChanged.clear();
  if (!doc || !delta || delta.updated.length === 0) return saving;
  const send = async () => {
    try {
      for (let name = doc.fileName, tries = 0; ; tries++) {
        try {
          await projectApi.SaveCellsDelta(name, delta);
          break;
        } catch (e) {
          // Renamed after this save left (its notice came in between): sent again under the new name.
          const now = followedName(name);
          if (now === name || tries >= 3) throw e;
          name = now;
        }
      }
      for (const id of ids) unsaved.delete(id);
      if (unsaved.size === 0) dismissSaveFailure();
    } catch (e) {
      // The edits stay pending in the page: the next save, or a close, sends them again.
      const open = get().currentFile?.fileName;
      if (open !== undefined && followedName(doc.fileName) === followedName(open)) {
        for (const id of ids) {
          pending.add(id);
          unsaved.add(id);
        }
        for (const id of changed) statusChanged.add(id);
      }
      throw e;
    } finally {
      savesUnderWay--;
    }
  };
  // With none under way the save is sent at once.
  const run = savesUnderWay++ === 0 ? send() : saving.then(send);
  saving = run.catch(() => undefined);
  return run;
}

/** Sends the pending text edits at once (also before generation); a failure is shown, the edits stay pending. */
export async function saveCells(): Promise<void> {
  try {
    await savePending();
  } catch (e) {
    console.warn('[editor] saving edits failed', e);
    showSaveFailure(e, false);
  }
}

/**
 * Before another document replaces the open one (`request` names what
 * replaces it): true once every edit is saved. When they will not save, the
 * failure is shown and the answer is false, the document and its edits
 * staying; the same request made again right after goes ahead without them.
 */
async function readyToLeave(request: string): Promise<boolean> {
  try {
    await flushEdits();
    refusedLeave = null;
    return true;
  } catch (e) {
    console.warn('[editor] saving edits failed', e);
    // Refused for the project another page opened: every other request of
    // this page is refused alike, so the edits stay until the project is open again.
    if (projectChanged(errorText(e))) {
      showSaveFailure(e, true);
      return false;
    }
    if (refusedLeave === request) {
      refusedLeave = null;
      return true;
    }
    refusedLeave = request;
    showSaveFailure(e, true);
    return false;
  }
}

/**
 * Before a close: waits for the saves under way, then saves what is still
 * pending (also edits whose earlier save failed). Rejects with the failure;
 * the edits then stay pending.
 */
export async function flushEdits(): Promise<void> {
  await saving;
  await savePending();
}

function patchCells(fn: (c: Cell) => Cell): void {
  const doc = get().currentFile;
  if (!doc) return;
  set({ currentFile: { ...doc, cells: doc.cells.map(fn) } });
}

export function updateCellText(id: string, text: string): void {
  const doc = get().currentFile;
  if (!doc || !doc.cells.some((c) => c.id === id)) return;
  pending.add(id);
  // Edited since a refused switch: leaving is asked about again.
  refusedLeave = null;
  patchCells((c) => {
    if (c.id !== id) return c;
    // Audio made from another text is stale, also under the page's "error" mark of a failed regeneration.
    if (c.text !== text && (c.status === 'done' || (c.status === 'error' && !!c.audioFile))) {
      statusChanged.add(id);
      return { ...c, text, status: 'stale' };
    }
    return { ...c, text };
  });
  clearTimer();
  saveTimer = setTimeout(() => {
    saveTimer = undefined;
    void saveCells();
  }, SAVE_DELAY_MS);
}

// ---- opening --------------------------------------------------------------------

/**
 * Cells as loaded, with the page-only "error" mark of an empty-text failure
 * put back: the back end never stores that mark, and the failure holds for as
 * long as the cell's text has nothing to speak.
 */
function withKeptErrors(cells: Cell[], errors: Record<string, string> = get().cellErrors): Cell[] {
  return cells.map((c) =>
    errors[c.id] === ERR_EMPTY_TEXT && cleanTextForSpeech(c.text ?? '') === '' ? { ...c, status: 'error' } : c,
  );
}

function chunkState(
  doc: FileData,
  chunk: {
    cells: Cell[] | null;
    total: number;
    hasMore: boolean;
    audioUrls?: Record<string, string> | null;
    audioExists?: Record<string, boolean> | null;
  },
) {
  const cells = withKeptErrors(Array.isArray(chunk.cells) ? chunk.cells : []);
  loadedCount = cells.length;
  return {
    currentFile: { ...doc, cells } as OpenDocument,
    totalCells: Number(chunk.total) || cells.length,
    hasMore: !!chunk.hasMore,
    audioUrls: { ...(chunk.audioUrls ?? {}) },
    audioExists: { ...(chunk.audioExists ?? {}) },
    selectedCellId: cells[0]?.id ?? null,
    selectionFocus: 'editor' as const,
  };
}

/** Names the PDF pages an import answer says were left out (the speech server failed on them). */
export function noteSkippedPages(answer: FileData | null | undefined): void {
  const pages = Array.isArray(answer?.skippedPages) ? answer.skippedPages.filter((p) => Number.isInteger(p)) : [];
  if (pages.length > 0) toast.warning(t().outcomes.pdfPagesSkipped(pages));
}

/**
 * Names the recognition languages an import answer says the speech server did
 * not have (the PDF's scanned pages were read without them), in the user's language.
 */
export function noteMissingOcr(answer: FileData | null | undefined): void {
  const codes = Array.isArray(answer?.missingOcrLanguages)
    ? answer.missingOcrLanguages.filter((c) => typeof c === 'string' && c !== '')
    : [];
  if (codes.length === 0) return;
  const ui = currentLanguage() || 'en';
  const names = codes.map((c) => {
    const lang = ocrCodeLanguage(c);
    return lang ? langDisplayName(lang, ui) : c;
  });
  toast.warning(t().outcomes.ocrLanguagesMissing(names));
}

/**
 * Opens a document. `imported` is the answer of the import that has just
 * written it (a reparse, a re-conversion): whether that import found a script
 * is said only there, since the stored document keeps no such mark.
 */
export async function openFile(name: string, skipPdfHint = false, imported?: FileData | null): Promise<void> {
  // The name is a document of its own now (a rename of one that had it is no reason to send its edits elsewhere).
  followed.delete(name);
  // The open document read again: its cells were rebuilt (reparsed, another mode), their undo goes.
  if (get().currentFile?.fileName === name) forgetDeletions(name);
  set({ loading: true, loadingFileName: name });
  const before = sequence;
  if (!(await readyToLeave(`open:${name}`))) {
    if (before === sequence) set({ loading: false });
    return;
  }
  player.stop();
  const my = ++sequence;
  const L = t();
  try {
    let doc = await projectApi.OpenFile(name);
    if (my !== sequence) return;
    if (!doc || typeof doc.fileName !== 'string') throw new Error(L.toast.fileOpenFailed);
    // A source that cannot be read is said as such, not offered for reparsing.
    const changed = await projectApi.CheckFileChanged(name).catch((e: unknown) => {
      const text = errorText(e);
      if (text) toast.warning(text);
      return false;
    });
    if (my !== sequence) return;
    set({ fileChanged: changed === true });
    if (!skipPdfHint && !doc.mode && /\.pdf$/i.test(name)) {
      toast.info(L.toast.pdfConvertedHint, {
        action: { label: L.toast.reconvertAction, onClick: () => openPdfLangDialog() },
      });
    }
    // A document without mode whose import found a script asks the script question.
    const foundScript = !!imported && imported.fileName === name && imported.detectedScript === true;
    if (!doc.mode && (doc.scriptCapable || foundScript)) doc = { ...doc, detectedScript: true };
    if (!doc.mode && !doc.detectedScript) {
      const init = await projectApi.InitFileMode(name, 'normal', currentLanguage());
      if (my !== sequence) return;
      doc = { ...doc, ...init, detectedScript: false };
    }
    const chunk = await projectApi.GetFileChunk(name, 0, PAGE_SIZE);
    if (my !== sequence) return;
    forgetPending();
    set({ ...chunkState(doc, chunk) });
    recomputeCellVoices();
    void refreshVoiceMaps();
    void refreshFiles();
  } catch (e) {
    if (my !== sequence) return;
    forgetPending();
    loadedCount = 0;
    set({ ...initial, loading: true, loadingFileName: name });
    toast.error(errorText(e) || L.toast.fileOpenFailed);
  } finally {
    if (my === sequence) set({ loading: false, conversionProgress: -1 });
  }
}

/**
 * Reads the open document's loaded cells again after work done behind the
 * editor (a batch task spoke it): statuses, audio and voices come from the
 * back end, while the document stays on screen as it is — its pages, its
 * selection and the caret — and a text typed meanwhile stays in the cell it
 * was typed into (a cell spoken in its old wording turns "stale"), to be
 * saved as usual. Another document, or none, is left alone.
 */
export async function reloadOpenFile(name: string): Promise<void> {
  const doc = get().currentFile;
  if (!doc || doc.fileName !== name) return;
  const my = sequence;
  // The edits typed so far go first, so that the back end's copy carries them.
  await saveCells();
  const stored = new Map<string, Cell>();
  const audioUrls: Record<string, string> = {};
  const audioExists: Record<string, boolean> = {};
  let total: number | null = null;
  try {
    const want = Math.max(loadedCount, 1);
    for (let offset = 0; offset < want; offset += PAGE_SIZE) {
      const chunk = await projectApi.GetFileChunk(name, offset, PAGE_SIZE);
      if (my !== sequence || get().currentFile?.fileName !== name) return;
      const page = Array.isArray(chunk.cells) ? chunk.cells : [];
      for (const c of page) stored.set(c.id, c);
      Object.assign(audioUrls, chunk.audioUrls ?? {});
      Object.assign(audioExists, chunk.audioExists ?? {});
      total = Number(chunk.total) || 0;
      if (!chunk.hasMore || page.length === 0) break;
    }
  } catch (e) {
    console.warn('[editor] reading the document again failed', e);
    return;
  }
  const now = get().currentFile;
  if (my !== sequence || !now || now.fileName !== name) return;
  let editedMeanwhile = false;
  const cells = withKeptErrors(
    now.cells.map((local) => {
      const back = stored.get(local.id);
      if (!back) return local;
      if (!pending.has(local.id) && local.text === back.text) return { ...local, ...back };
      // Typed while the back end was read: the text stays, and speech of the old one is stale.
      editedMeanwhile = true;
      pending.add(local.id);
      if (back.status !== 'done') return { ...local, ...back, text: local.text };
      statusChanged.add(local.id);
      return { ...local, ...back, text: local.text, status: 'stale' };
    }),
  );
  set((st) => {
    const urls = { ...st.audioUrls };
    const exists = { ...st.audioExists };
    for (const id of stored.keys()) {
      if (audioUrls[id]) urls[id] = audioUrls[id];
      else delete urls[id];
      exists[id] = !!audioExists[id];
    }
    return {
      currentFile: { ...now, cells },
      audioUrls: urls,
      audioExists: exists,
      totalCells: total ?? st.totalCells,
    };
  });
  recomputeCellVoices();
  if (editedMeanwhile && saveTimer === undefined) {
    saveTimer = setTimeout(() => {
      saveTimer = undefined;
      void saveCells();
    }, SAVE_DELAY_MS);
  }
}

/** Answers the script question (or switches a document without mode) and opens it again. */
export async function initMode(mode: 'normal' | 'script'): Promise<void> {
  const doc = get().currentFile;
  if (!doc) return;
  try {
    await projectApi.InitFileMode(doc.fileName, mode, currentLanguage());
  } catch (e) {
    toast.error(errorText(e) || t().toast.fileOpenFailed);
    return;
  }
  await openFile(doc.fileName);
}

export async function loadMore(): Promise<void> {
  const s = get();
  const doc = s.currentFile;
  if (!doc || !s.hasMore || s.loadingMore) return;
  const my = sequence;
  const name = doc.fileName;
  set({ loadingMore: true });
  try {
    const chunk = await projectApi.GetFileChunk(name, loadedCount, PAGE_SIZE);
    const now = get().currentFile;
    if (my !== sequence || !now || now.fileName !== name) return;
    const cells = Array.isArray(chunk.cells) ? chunk.cells : [];
    // Cells inserted or deleted locally shift the back end's positions; never show one twice.
    const have = new Set(now.cells.map((c) => c.id));
    const fresh = withKeptErrors(cells.filter((c) => !have.has(c.id)));
    loadedCount += cells.length;
    set((st) => ({
      currentFile: { ...now, cells: [...now.cells, ...fresh] },
      audioUrls: { ...st.audioUrls, ...(chunk.audioUrls ?? {}) },
      audioExists: { ...st.audioExists, ...(chunk.audioExists ?? {}) },
      hasMore: !!chunk.hasMore,
    }));
    recomputeCellVoices();
    if (fresh.some((c) => c.voiceParams?.voiceKey && !(c.voiceParams.voiceKey in get().voiceNameMap)))
      void refreshVoiceMaps();
  } catch (e) {
    console.warn('[editor] loading more cells failed', e);
  } finally {
    if (my === sequence) set({ loadingMore: false });
  }
}

// ---- cells ----------------------------------------------------------------------

/**
 * The cell whose frame the delete keys act on. Only the roads meant for them
 * put it there (Escape from the cell's text, a deletion or undo by key); a
 * press that merely focuses the frame does not, and the frame losing the
 * focus clears it.
 */
let armedFrame: string | null = null;

/** Whether the delete keys act on the frame of the cell `id`. */
export function frameArmed(id: string): boolean {
  const s = get();
  return armedFrame === id && s.selectedCellId === id && s.selectionFocus === 'frame';
}

/** The frame of the cell `id` lost the focus: its delete keys rest until reached on purpose again. */
export function frameLeft(id: string): void {
  if (armedFrame === id) armedFrame = null;
}

/** Selects a cell (none for null); `focus` says whether its editor or its frame takes the focus. */
export function selectCell(id: string | null, focus: 'editor' | 'frame' = 'editor'): void {
  armedFrame = id !== null && focus === 'frame' ? id : null;
  const s = get();
  if (s.selectedCellId !== id || s.selectionFocus !== focus) set({ selectedCellId: id, selectionFocus: focus });
}

export function setScrollHandler(fn: ((id: string) => void) | null): void {
  scrollHandler = fn;
}

export function scrollToCell(id: string): void {
  scrollHandler?.(id);
}

export async function addCell(): Promise<void> {
  const s = get();
  const doc = s.currentFile;
  if (!doc) return;
  const selected = s.selectedCellId ? doc.cells.find((c) => c.id === s.selectedCellId) : undefined;
  const script = doc.mode === 'script';
  const cell: Cell = { id: String(Date.now()), text: '', status: 'stale' };
  if (script) {
    cell.role = selected?.role || 'auto-narrator';
  } else {
    const vp = selected?.voiceParams ?? doc.defaultVoiceParams ?? null;
    if (vp) cell.voiceParams = { ...vp };
  }
  // Ids are times in ms: two additions within one millisecond must still differ.
  while (doc.cells.some((c) => c.id === cell.id)) cell.id = String(Number(cell.id) + 1);
  const afterId = selected?.id ?? doc.cells[doc.cells.length - 1]?.id ?? '';
  const my = sequence;
  try {
    await projectApi.SaveCellsDelta(doc.fileName, { updated: [], inserted: [{ cell, afterId }], deleted: [] });
  } catch (e) {
    toast.error(errorText(e) || t().toast.fileOpenFailed);
    return;
  }
  const now = get().currentFile;
  if (my !== sequence || !now || now.fileName !== doc.fileName) return;
  const cells = [...now.cells];
  const at = selected ? cells.findIndex((c) => c.id === selected.id) : -1;
  if (at >= 0) cells.splice(at + 1, 0, cell);
  else cells.push(cell);
  loadedCount += 1;
  set((st) => ({
    currentFile: { ...now, cells },
    selectedCellId: cell.id,
    selectionFocus: 'editor',
    totalCells: st.totalCells + 1,
  }));
  recomputeCellVoices();
  setTimeout(() => scrollToCell(cell.id), 50);
}

export async function deleteCell(id: string): Promise<boolean> {
  const doc = get().currentFile;
  if (!doc) return false;
  const my = sequence;
  try {
    await projectApi.SaveCellsDelta(doc.fileName, { updated: [], inserted: [], deleted: [id] });
  } catch (e) {
    toast.error(errorText(e) || t().toast.fileOpenFailed);
    return false;
  }
  const now = get().currentFile;
  if (my !== sequence || !now || now.fileName !== doc.fileName) return false;
  const had = now.cells.some((c) => c.id === id);
  pending.delete(id);
  statusChanged.delete(id);
  unsaved.delete(id);
  if (had) loadedCount = Math.max(0, loadedCount - 1);
  set((st) => {
    const audioUrls = { ...st.audioUrls };
    const audioExists = { ...st.audioExists };
    delete audioUrls[id];
    delete audioExists[id];
    return {
      currentFile: { ...now, cells: now.cells.filter((c) => c.id !== id) },
      audioUrls,
      audioExists,
      totalCells: had ? Math.max(0, st.totalCells - 1) : st.totalCells,
      selectedCellId: st.selectedCellId === id ? null : st.selectedCellId,
    };
  });
  return true;
}

/** A deleted cell, as it was, for its undo. */
interface DeletedCell {
  /** The project it was deleted in: another project's documents are never touched. */
  project: string;
  cell: Cell;
  /** The ids of the cells before it, in order: it goes back after the nearest one that remains. */
  before: string[];
  audioUrl?: string;
  audioExists?: boolean;
}

/**
 * The undoable deletions by document name, the latest last. A document keeps
 * its list while others are open (the back end puts a cell back into a stored
 * document by its neighbours) and under a rename; a document replaced or
 * rebuilt (opened again, reparsed, imported over, deleted) forgets it, and a
 * reset (the project closed) forgets them all.
 */
const deletions = new Map<string, DeletedCell[]>();
const DELETED_NOTICE = 'editor-cell-deleted';

function projectPath(): string {
  return useProject.getState().project?.path ?? '';
}

/** The deletion that the notice offers to undo. */
let noticeEntry: DeletedCell | null = null;

/** Forgets the undoable deletions of a document whose cells were replaced or which is gone. */
export function forgetDeletions(name: string): void {
  const list = deletions.get(name);
  deletions.delete(name);
  // An Undo that can no longer work is no longer offered.
  if (noticeEntry && list?.includes(noticeEntry)) withdrawNotice();
}

function withdrawNotice(): void {
  noticeEntry = null;
  toast.dismiss(DELETED_NOTICE);
}

/** Documents renamed while this page showed the project (old name to new), by any page. */
const followed = new Map<string, string>();

/** The name a document has now, following the renames this page heard of. */
function followedName(name: string): string {
  let n = name;
  for (let hops = 0; followed.has(n) && hops < 16; hops++) n = followed.get(n)!;
  return n;
}

/**
 * A document of this page's project was renamed (by this page or another,
 * at once or once its merge ended): the editor, its undo list and a batch
 * task follow it to the new name, and the edits typed meanwhile are saved
 * there.
 */
function followRename(payload: unknown): void {
  const p = payload as { project?: unknown; from?: unknown; to?: unknown; audioFolder?: unknown } | null;
  if (!p || typeof p.from !== 'string' || typeof p.to !== 'string' || !p.from || p.from === p.to) return;
  if (p.project !== projectPath()) return;
  const { from, to } = p;
  followed.set(from, to);
  followed.delete(to);
  renameDeletions(from, to);
  // The folder its audio moved from and to, when it moved: a task holding links into the old one follows them.
  const moved = p.audioFolder as { from?: unknown; to?: unknown } | null | undefined;
  noteRenamed(
    from,
    to,
    moved && typeof moved.from === 'string' && typeof moved.to === 'string'
      ? { from: moved.from, to: moved.to }
      : undefined,
  );
  void refreshFiles();
  const doc = get().currentFile;
  if (!doc || doc.fileName !== from) return;
  set({
    currentFile: { ...doc, fileName: to },
    loadingFileName: get().loadingFileName === from ? to : get().loadingFileName,
  });
  // The audio moved with the folder: the links and URLs are read again; the edits go first.
  void reloadOpenFile(to);
}

/** The notice that another page opened another project, shown once per replacement. */
const PROJECT_NOTICE = 'editor-project-replaced';
let replacedBy = '';

/**
 * Another page opened another project: this page's calls for its own project
 * are refused from now on. What is typed here stays in the page (never saved
 * into the other project), and the notice offers to open this page's project
 * again, after which the kept edits are saved.
 */
function onProjectOpened(payload: unknown): void {
  const p = payload as { path?: unknown; name?: unknown } | null;
  const mine = projectPath();
  if (!p || typeof p.path !== 'string' || !mine || p.path === mine || openingProject()) {
    if (p && p.path === mine) {
      replacedBy = '';
      toast.dismiss(PROJECT_NOTICE);
      // Open again (also by another page): the words kept meanwhile are saved now, not at the next keystroke.
      if (pending.size > 0 || unsaved.size > 0) void saveCells();
    }
    return;
  }
  replacedBy = typeof p.name === 'string' && p.name ? p.name : p.path;
  showProjectReplaced();
}

function showProjectReplaced(): void {
  const mine = useProject.getState().project;
  if (!mine) return;
  const L = t();
  toast.error(L.editor.projectReplaced(replacedBy, mine.name || mine.path), {
    id: PROJECT_NOTICE,
    duration: Infinity,
    action: { label: L.editor.reopenProject, onClick: () => void reopenProject(mine.path) },
  });
}

/** Opens this page's project again in the program and saves the edits kept meanwhile. */
async function reopenProject(path: string): Promise<void> {
  if (projectPath() !== path) return;
  if (!(await openProjectByPath(path))) {
    showProjectReplaced();
    return;
  }
  replacedBy = '';
  toast.dismiss(PROJECT_NOTICE);
  await saveCells();
}

function renameDeletions(name: string, newName: string): void {
  const list = deletions.get(name);
  if (!list || name === newName) return;
  deletions.delete(name);
  deletions.set(newName, list);
}

/**
 * The undoable deletions and their undos still being saved. They run one
 * after another in the order asked, so that a quick Ctrl+Z brings back the
 * latest deletion, not the one before it, and each cell lands beside a
 * neighbour that is already back.
 */
let deletionsUnderWay: Promise<unknown> = Promise.resolve();

function afterDeletionsUnderWay<T>(step: () => Promise<T>): Promise<T> {
  const run = deletionsUnderWay.then(step);
  deletionsUnderWay = run.catch(() => undefined);
  return run;
}

/**
 * Deletes a cell by key (the delete hotkeys and their dialog): the selection
 * moves to the next cell, else the previous one, else none, with the focus on
 * that cell's frame, and a notice says how to bring the cell back
 * (`undoCellDeletion`, Ctrl+Z). Deletions run in the order they were asked.
 */
export function deleteCellAndSelectNeighbour(id: string): Promise<void> {
  // Pressed again while the cell's deletion is still being saved (it is still
  // selected): the press is for the cell that its deletion will select.
  const target = deletingByKey.has(id) ? neighbourNotDeleting(id) : id;
  if (target === null) return deletionsUnderWay.then(() => undefined);
  deletingByKey.add(target);
  return afterDeletionsUnderWay(() => deleteUndoably(target, true)).finally(() => deletingByKey.delete(target));
}

/** Cells whose deletion by key is asked and not yet done. */
const deletingByKey = new Set<string>();

/** The cell after `id`, else before it, whose deletion is not asked yet; null when none. */
function neighbourNotDeleting(id: string): string | null {
  const cells = get().currentFile?.cells ?? [];
  const i = cells.findIndex((c) => c.id === id);
  if (i < 0) return null;
  for (let j = i + 1; j < cells.length; j++) if (!deletingByKey.has(cells[j].id)) return cells[j].id;
  for (let j = i - 1; j >= 0; j--) if (!deletingByKey.has(cells[j].id)) return cells[j].id;
  return null;
}

/**
 * Deletes a cell by its delete button: undoable like a deletion by key (the
 * same notice and Ctrl+Z), in the same order, but the selection only goes
 * when it was that cell, and no frame takes the delete keys.
 */
export function deleteCellByButton(id: string): Promise<void> {
  return afterDeletionsUnderWay(() => deleteUndoably(id, false));
}

async function deleteUndoably(id: string, selectNeighbour: boolean): Promise<void> {
  const doc = get().currentFile;
  if (!doc) return;
  const i = doc.cells.findIndex((c) => c.id === id);
  const next = i >= 0 ? (doc.cells[i + 1]?.id ?? doc.cells[i - 1]?.id ?? null) : null;
  const s = get();
  const url = s.audioUrls[id];
  if (url) {
    const st = player.getState();
    if (st.owner === EDITOR_OWNER && st.url === url) player.stop();
  }
  const my = sequence;
  const entry: DeletedCell | null =
    i >= 0
      ? {
          project: projectPath(),
          cell: doc.cells[i],
          before: doc.cells.slice(0, i).map((c) => c.id),
          audioUrl: url,
          audioExists: s.audioExists[id],
        }
      : null;
  if (!(await deleteCell(id))) return;
  // A cell already gone moves no selection.
  if (selectNeighbour && i >= 0) selectCell(next, 'frame');
  if (!entry || my !== sequence) return;
  const name = get().currentFile?.fileName ?? doc.fileName;
  deletions.set(name, [...(deletions.get(name) ?? []), entry]);
  const L = t();
  noticeEntry = entry;
  toast.info(L.outcomes.paragraphDeleted(i + 1), {
    id: DELETED_NOTICE,
    // A press on the notice brings the cell back with the caret in its text,
    // not with the delete keys; in its own document, whichever is open by then.
    action: { label: L.outcomes.undo, onClick: () => void undoCellDeletion('editor', entry) },
  });
}

/**
 * Puts the latest deleted cell of a document back where it was among the
 * cells that remain (after the nearest cell that was before it, else first),
 * with its text, voice and audio. The document is the open one, or the one
 * holding `of` (the deletion a notice announced), open or not: the cell then
 * goes back into the stored document. In the open document the cell is
 * selected: by default with the focus on its frame (the undo key), or in its
 * text. Answers false when there is nothing to bring back, or when saving it
 * back fails (shown).
 */
export function undoCellDeletion(focus: 'editor' | 'frame' = 'frame', of?: object): Promise<boolean> {
  return afterDeletionsUnderWay(() => undoLatestDeletion(focus, of));
}

function documentHolding(entry: object): string | null {
  for (const [name, list] of deletions) if (list.includes(entry as DeletedCell)) return name;
  return null;
}

async function undoLatestDeletion(focus: 'editor' | 'frame', of?: object): Promise<boolean> {
  const doc = get().currentFile;
  const name = of ? documentHolding(of) : (doc?.fileName ?? null);
  const list = name === null ? undefined : deletions.get(name);
  const last = list?.[list.length - 1];
  if (name === null || !list || !last) return false;
  if (last.project !== projectPath()) {
    deletions.clear();
    withdrawNotice();
    return false;
  }
  const open = doc?.fileName === name;
  const { cell } = last;
  const my = sequence;
  let present: string[];
  try {
    // A document that is not open is read as stored, to find the neighbours that remain.
    present = doc && open ? doc.cells.map((c) => c.id) : (await loadAllCells(name)).cells.map((c) => c.id);
  } catch (e) {
    toast.error(errorText(e) || t().toast.fileOpenFailed);
    return false;
  }
  if (present.includes(cell.id)) {
    // Back already (the document was read again from its source): nothing to insert twice.
    deletions.set(name, list.slice(0, -1));
    withdrawNotice();
    return false;
  }
  const remaining = new Set(present);
  const afterId = last.before.findLast((id) => remaining.has(id)) ?? '';
  try {
    await projectApi.SaveCellsDelta(name, { updated: [], inserted: [{ cell, afterId }], deleted: [] });
  } catch (e) {
    toast.error(errorText(e) || t().toast.fileOpenFailed);
    return false;
  }
  // Renamed meanwhile, the list went with the document.
  for (const [n, l] of deletions) {
    if (l.includes(last))
      deletions.set(
        n,
        l.filter((d) => d !== last),
      );
  }
  withdrawNotice();
  if (!open || my !== sequence) return true;
  // The back end settles the audio it comes back with (the document may have
  // been renamed since, or the file gone): shown as stored, with its URL.
  const back = await storedCell(name, cell, afterId ? present.indexOf(afterId) + 1 : 0);
  const now = get().currentFile;
  if (my !== sequence || !now || now.fileName !== name) return true;
  const cells = [...now.cells];
  const at = afterId ? cells.findIndex((c) => c.id === afterId) + 1 : 0;
  cells.splice(at > 0 || !afterId ? at : cells.length, 0, back.cell);
  loadedCount += 1;
  set((st) => {
    const audioUrls = { ...st.audioUrls };
    const audioExists = { ...st.audioExists };
    if (back.audioUrl) audioUrls[cell.id] = back.audioUrl;
    else delete audioUrls[cell.id];
    if (back.audioExists !== undefined) audioExists[cell.id] = back.audioExists;
    else delete audioExists[cell.id];
    return { currentFile: { ...now, cells }, totalCells: st.totalCells + 1, audioUrls, audioExists };
  });
  recomputeCellVoices();
  selectCell(cell.id, focus);
  setTimeout(() => scrollToCell(cell.id), 50);
  return true;
}

/**
 * A cell just put back, as stored at `at` (else found by its id), with the
 * URL that plays its audio. When it cannot be read it is the cell as sent,
 * without audio to play.
 */
async function storedCell(
  name: string,
  sent: Cell,
  at: number,
): Promise<{ cell: Cell; audioUrl?: string; audioExists?: boolean }> {
  try {
    const page = await projectApi.GetFileChunk(name, at, 1);
    let found = page.cells?.[0];
    let urls = page.audioUrls;
    let exists = page.audioExists;
    if (found?.id !== sent.id) {
      const all = await loadAllCells(name);
      found = all.cells.find((c) => c.id === sent.id);
      urls = all.audioUrls;
      exists = all.audioExists;
    }
    if (found) return { cell: found, audioUrl: urls?.[sent.id], audioExists: exists?.[sent.id] };
  } catch {
    // Shown as sent: the next opening of the document shows it as stored.
  }
  return { cell: sent };
}

// ---- hooks for generation and the voice panels ----------------------------------

export function setCellStatus(id: string, status: string): void {
  patchCells((c) => (c.id === id ? { ...c, status } : c));
}

export function setCellProgress(id: string, pct: number | null): void {
  set((st) => {
    const cellProgress = { ...st.cellProgress };
    if (pct === null) delete cellProgress[id];
    else cellProgress[id] = pct;
    return { cellProgress };
  });
}

export function setCellError(id: string, text: string | null): void {
  set((st) => {
    const cellErrors = { ...st.cellErrors };
    if (text === null) delete cellErrors[id];
    else cellErrors[id] = text;
    return { cellErrors };
  });
}

export function setCellAudio(id: string, url: string | null | undefined, exists: boolean): void {
  set((st) => {
    const audioUrls = { ...st.audioUrls };
    if (url) audioUrls[id] = url;
    else delete audioUrls[id];
    return { audioUrls, audioExists: { ...st.audioExists, [id]: exists } };
  });
}

/**
 * A cell's audio would not play. When its file is gone the user is told so
 * and the cell shows no audio (its button generates it again); any other
 * failure says the audio is unavailable.
 */
export async function cellAudioFailed(id: string): Promise<void> {
  const my = sequence;
  const gone = await cellAudioGone(get().currentFile?.cells.find((c) => c.id === id)?.audioFile);
  if (my !== sequence) return;
  const L = t();
  if (gone) {
    setCellAudio(id, null, false);
    toast.error(L.cell.audioMissing);
  } else toast.error(L.common.audioUnavailable);
}

export function replaceCell(cell: Cell): void {
  patchCells((c) => (c.id === cell.id ? { ...cell } : c));
  recomputeCellVoices();
}

/**
 * Takes the cell that an audio save answered. When the user edited the cell
 * while its audio was made, the typed text stays and the cell is "stale": the
 * new audio speaks the old text.
 */
export function applySavedCell(saved: Cell, audioUrl: string | null | undefined, audioExists: boolean): void {
  const doc = get().currentFile;
  const local = doc?.cells.find((c) => c.id === saved.id);
  if (!doc || !local) return;
  const edited = pending.has(saved.id) || local.text !== saved.text;
  let cell: Cell = { ...local, ...saved };
  if (edited) {
    cell = { ...cell, text: local.text, status: 'stale' };
    pending.add(saved.id);
    statusChanged.add(saved.id);
    if (saveTimer === undefined) {
      saveTimer = setTimeout(() => {
        saveTimer = undefined;
        void saveCells();
      }, SAVE_DELAY_MS);
    }
  }
  patchCells((c) => (c.id === saved.id ? cell : c));
  setCellAudio(saved.id, audioUrl, audioExists);
}

// ---- document operations of the sidebar ------------------------------------------

export async function createNewFile(): Promise<void> {
  if (!(await readyToLeave('new'))) return;
  const my = ++sequence;
  player.stop();
  try {
    const doc = await projectApi.CreateNewFile();
    if (my !== sequence) return;
    forgetPending();
    set({
      ...chunkState(doc, { cells: doc.cells ?? [], total: doc.cells?.length ?? 0, hasMore: false }),
      audioUrls: {},
      audioExists: {},
      fileChanged: false,
      loading: false,
      conversionProgress: -1,
    });
    recomputeCellVoices();
    void refreshVoiceMaps();
    await refreshFiles();
  } catch (e) {
    if (my === sequence) toast.error(errorText(e) || t().toast.fileOpenFailed);
  }
}

/**
 * Before the project closes: saves the pending edits first. Answers false when
 * they cannot be saved (the document and its edits stay, with the notice); the
 * same request made again right after goes ahead without them.
 */
export async function leaveProject(): Promise<boolean> {
  if (!(await readyToLeave('close-project'))) return false;
  resetFile();
  return true;
}

export function resetFile(): void {
  sequence++;
  player.stop();
  forgetPending();
  // No document left open (the project closed, or the open one went): no undo reaches back.
  deletions.clear();
  followed.clear();
  if (noticeEntry) withdrawNotice();
  loadedCount = 0;
  set({ ...initial });
}

/** Failures reach the caller. */
export async function deleteFile(name: string, withAudio: boolean): Promise<void> {
  const open = get().currentFile?.fileName === name;
  if (open) player.stopIfOwner(EDITOR_OWNER);
  const unmarked = await projectApi.DeleteFile(name);
  forgetDeletions(name);
  if (withAudio) await projectApi.DeleteFileAudio(name);
  // Deleted, but the audio it kept could not be marked as a deleted document's.
  else if (typeof unmarked === 'string' && unmarked) toast.warning(unmarked);
  await refreshFiles();
  if (open && get().currentFile?.fileName === name) resetFile();
}

export async function removeFileFromProject(name: string): Promise<void> {
  await projectApi.RemoveFileFromProject(name);
  forgetDeletions(name);
  await refreshFiles();
  if (get().currentFile?.fileName === name) resetFile();
}

export async function renameFile(name: string, newName: string): Promise<void> {
  const open = get().currentFile?.fileName === name;
  if (open) await saveCells();
  // A rename waits while the document is being merged: it is shown under way.
  const notice = `editor-rename-${name}`;
  const slow = setTimeout(() => toast.loading(t().editor.renamePending(name), { id: notice }), RENAME_NOTICE_MS);
  let doc;
  try {
    doc = await projectApi.RenameFile(name, newName);
  } finally {
    clearTimeout(slow);
    toast.dismiss(notice);
  }
  // Its deletions stay undoable under the new name.
  renameDeletions(name, doc && typeof doc.fileName === 'string' ? doc.fileName : newName);
  // A batch task speaking the document goes on under its new name.
  noteRenamed(name, doc && typeof doc.fileName === 'string' ? doc.fileName : newName);
  await refreshFiles();
  // The document open now under the old name (also one opened while the
  // rename waited) takes the new one; its notice has usually done so already.
  const now = get().currentFile;
  if (now && now.fileName === name && doc && typeof doc.fileName === 'string') {
    // The cells already shown stay, with the audio links the rename moved to
    // the new name's folder and the URLs that play them: a link held from
    // before would be sent back with the next change of a cell.
    const { cells: renamed, audioUrls, audioExists, ...fields } = doc;
    const stored = new Map((Array.isArray(renamed) ? renamed : []).map((c) => [c.id, c]));
    set((st) => {
      const urls = { ...st.audioUrls };
      const exists = { ...st.audioExists };
      const cells = now.cells.map((c) => {
        const back = stored.get(c.id);
        if (!back) return c;
        if (audioUrls?.[c.id]) urls[c.id] = audioUrls[c.id];
        else delete urls[c.id];
        if (audioExists && c.id in audioExists) exists[c.id] = !!audioExists[c.id];
        else delete exists[c.id];
        return { ...c, audioFile: back.audioFile };
      });
      return { currentFile: { ...now, ...fields, cells }, audioUrls: urls, audioExists: exists };
    });
  }
}

/**
 * The "Reparse" answer of the "File modified" dialog: reads the document's
 * source again into it, then opens the document (a script asks the script
 * question again). The import replaces the document's data only once it
 * succeeded; a failed one (an empty source included) leaves the document as
 * it is and says why.
 */
export async function reparse(): Promise<void> {
  const doc = get().currentFile;
  const project = useProject.getState().project?.path;
  set({ fileChanged: false });
  if (!doc || !project) return;
  const name = doc.fileName;
  const my = sequence;
  set({ loading: true, loadingFileName: name });
  let answer: FileData;
  try {
    await saveCells();
    answer = await projectApi.ReparseFile(name, ocrLanguage(currentLanguage()));
  } catch (e) {
    if (my === sequence) set({ loading: false, conversionProgress: -1 });
    toast.error(errorText(e) || t().toast.fileOpenFailed);
    return;
  }
  noteSkippedPages(answer);
  noteMissingOcr(answer);
  // The import's answer says whether the new text is a script (the question follows).
  if (my === sequence) await openFile(name, false, answer);
}

export function dismissFileChanged(): void {
  set({ fileChanged: false });
}

// ---- PDF re-conversion ------------------------------------------------------------

export function openPdfLangDialog(): void {
  if (get().currentFile) set({ showPdfLangDialog: true });
}

export function closePdfLangDialog(): void {
  if (!get().reconvertBusy) set({ showPdfLangDialog: false });
}

export function reconvertPDF(language: string): boolean {
  const s = get();
  const doc = s.currentFile;
  if (!doc || s.reconvertBusy || !hasOcrCode(language)) return false;
  const project = useProject.getState().project?.path;
  const path = doc.sourcePath || (project ? `${project}/${doc.fileName}` : '');
  if (!path) return false;
  const name = doc.fileName;
  set({ reconvertBusy: true, loading: true, loadingFileName: name, showPdfLangDialog: false });
  const my = sequence;
  void (async () => {
    try {
      await saveCells();
      // The open document, under its own name, from its own source (which
      // the back end finds: a path its data file names is not read blindly).
      const answer = await projectApi.ReparseFile(name, ocrLanguage(language));
      noteSkippedPages(answer);
      noteMissingOcr(answer);
      if (my !== sequence) return;
      // The new text replaces the cells that any unsaved edit was made to.
      forgetPending();
      await openFile(name, true, answer);
    } catch (e) {
      if (my !== sequence) return;
      const L = t();
      const text = errorText(e);
      // Only a missing source is reported as such; any other failure keeps its own text.
      toast.error(
        /source file not found|no such file/i.test(text) || !text
          ? L.toast.reconvertSourceFileNotFound(shortName(baseName(path)))
          : text,
      );
      set({ loading: false, conversionProgress: -1 });
    } finally {
      set({ reconvertBusy: false });
    }
  })();
  return true;
}

// ---- import -----------------------------------------------------------------------

/** Marks the editor as loading a document that is being imported. */
export function markLoading(name: string): void {
  set({ loading: true, loadingFileName: name });
}

export function clearLoading(): void {
  set({ loading: false, conversionProgress: -1 });
}

// ---- events -----------------------------------------------------------------------

export function handleConversionProgress(payload: unknown): void {
  const n = typeof payload === 'number' ? payload : Number(payload);
  if (!Number.isFinite(n)) return;
  set({ conversionProgress: n >= 100 ? -1 : n });
}

let started = false;

/** Subscribes to conversion progress and voice updates (once per page). */
export function startEditor(): void {
  if (started) return;
  started = true;
  onEvent('conversion-progress', handleConversionProgress);
  onEvent('file:renamed', followRename);
  onEvent('project:opened', onProjectOpened);
  onEvent('voices:updated', () => {
    // A document imported before the voices arrived gets its voice in the
    // back end once they are there: its cells without one are read again
    // first, so that the names fetched are those of the keys they now have.
    const doc = get().currentFile;
    if (doc && doc.mode === 'normal' && doc.cells.some((c) => !c.voiceParams?.voiceKey)) {
      void reloadOpenFile(doc.fileName).finally(() => void refreshVoiceMaps());
    } else {
      void refreshVoiceMaps();
    }
  });
  useEditor.subscribe((s, prev) => {
    if (s.conversionProgress !== prev.conversionProgress) setConversionActive(isConverting(s));
  });
}

export const editor = {
  get,
  set,
  seq,
  openFile,
  reloadOpenFile,
  initMode,
  createNewFile,
  reparse,
  reconvertPDF,
  deleteFile,
  removeFileFromProject,
  renameFile,
  leaveProject,
  resetFile,
  loadMore,
  addCell,
  updateCellText,
  saveCells,
  deleteCell,
  deleteCellAndSelectNeighbour,
  deleteCellByButton,
  selectCell,
  scrollToCell,
  setCellStatus,
  setCellAudio,
  setCellProgress,
  setCellError,
  cellAudioFailed,
  replaceCell,
  applySavedCell,
  refreshVoiceMaps,
  markLoading,
  clearLoading,
};
