// The application controller: state shared by every screen (tab, dialogs,
// speech-server status and recovery, downloads, close protocol).
import { create } from 'zustand';
import { toast } from 'sonner';
import { api } from '../bridge/appApi';
import { pageId } from '../bridge/call';
import { isOutsideServer, refreshToken } from '../bridge/endpoint';
import { lockHeld, subscribeLock } from './generationLock';
import { player } from './audioPlayer';
import { noteServerLoss, recordCrash, serverLossesHeard, statusFromEvent, statusFromQuery } from './serverCrashes';
import { errorText } from './errorText';
import { t } from '../i18n';
import type { EngineMap, TTSStatusText } from '../bridge/types';

export type Tab = 'project' | 'task' | 'library' | 'design' | 'clone';
export type SettingsSection = 'general' | 'shortcuts' | 'about';

export interface DownloadState {
  active: boolean;
  pct: number;
  file: string;
  idx: number;
  total: number;
  error: string | null;
  retryMsg: string | null;
}

export interface UpdateInfo {
  version: string;
  description: string;
  forceUpdate: boolean;
  appUrl: string;
}

export interface ControllerState {
  activeTab: Tab;
  modelDialogOpen: boolean;
  modelDialogDismissable: boolean;
  modelDialogCloseOnReady: boolean;
  settingsDialogOpen: boolean;
  settingsSection: SettingsSection;
  settingsSectionNonce: number;
  libDefaultCategory: string;
  libCategoryNonce: number;
  status: TTSStatusText;
  engines: EngineMap;
  kokoroDicts: Record<string, boolean> | undefined;
  activeModelId: string | null;
  downloadState: DownloadState;
  voiceLibRefreshKey: number;
  showTtsCrashDialog: boolean;
  ttsRestartSeconds: number;
  ttsCrashLimitExceeded: boolean;
  crashTimes: number[];
  updateInfo: UpdateInfo | null;
  updateDialogOpen: boolean;
  hasAudioDir: boolean;
  openAudioFolder: (() => void) | null;
  closingDialogOpen: boolean;
  cannotExitOpen: boolean;
  /** A document conversion runs (set by the editor). */
  conversionActive: boolean;
}

const initialDownload: DownloadState = {
  active: false,
  pct: 0,
  file: '',
  idx: 0,
  total: 0,
  error: null,
  retryMsg: null,
};

export const useController = create<ControllerState>(() => ({
  activeTab: 'project',
  modelDialogOpen: false,
  modelDialogDismissable: true,
  modelDialogCloseOnReady: false,
  settingsDialogOpen: false,
  settingsSection: 'general',
  settingsSectionNonce: 0,
  libDefaultCategory: 'system',
  libCategoryNonce: 0,
  status: 'offline',
  engines: {},
  kokoroDicts: undefined,
  activeModelId: null,
  downloadState: initialDownload,
  voiceLibRefreshKey: 0,
  showTtsCrashDialog: false,
  ttsRestartSeconds: 0,
  ttsCrashLimitExceeded: false,
  crashTimes: [],
  updateInfo: null,
  updateDialogOpen: false,
  hasAudioDir: false,
  openAudioFolder: null,
  closingDialogOpen: false,
  cannotExitOpen: false,
  conversionActive: false,
}));

const get = useController.getState;
const set = useController.setState;

let crashTimer: ReturnType<typeof setInterval> | undefined;
function stopCrashCounter(): void {
  if (crashTimer !== undefined) clearInterval(crashTimer);
  crashTimer = undefined;
}

function startCrashCounter(): void {
  stopCrashCounter();
  set({ ttsRestartSeconds: 0 });
  crashTimer = setInterval(() => set((s) => ({ ttsRestartSeconds: s.ttsRestartSeconds + 1 })), 1000);
}

// ---- speech-server status -------------------------------------------------

/** Sets the status and runs what each change brings (recovery, refreshes, the close re-test). */
export function setStatus(next: TTSStatusText, engines?: EngineMap): void {
  const prev = get().status;
  const patch: Partial<ControllerState> = { status: next };
  if (engines !== undefined) patch.engines = engines;
  set(patch);
  const closing = retestClose();
  if (next !== prev) {
    if (next === 'ready') onReady();
    // The window is going away: no recovery for a server that failed meanwhile.
    if (next === 'error' && !closing) onError();
  }
}

function onReady(): void {
  stopCrashCounter();
  set((s) => ({
    showTtsCrashDialog: false,
    ttsCrashLimitExceeded: false,
    voiceLibRefreshKey: s.voiceLibRefreshKey + 1,
  }));
  const s = get();
  if (s.modelDialogOpen && s.modelDialogCloseOnReady) {
    api
      .IsOnboarded()
      .then((ok) => {
        if (ok) closeModelManager();
      })
      .catch(() => {});
  }
}

function onError(): void {
  const { times, limitReached } = recordCrash(get().crashTimes, Date.now());
  set({ crashTimes: times });
  if (limitReached) {
    stopCrashCounter();
    set({ showTtsCrashDialog: false, ttsCrashLimitExceeded: true });
    return;
  }
  set({ showTtsCrashDialog: true });
  startCrashCounter();
  restartServer();
}

export function handleStatusEvent(payload: unknown): void {
  const p = (payload && typeof payload === 'object' ? payload : {}) as { status?: unknown; engines?: unknown };
  const next = statusFromEvent(p.status);
  if (next === null) return;
  if (next === 'error' || next === 'offline') noteServerLoss();
  if (next === 'ready') {
    refreshToken();
    const engines = p.engines && typeof p.engines === 'object' ? (p.engines as EngineMap) : {};
    setStatus('ready', engines);
  } else if (next === 'offline') {
    setStatus('offline', {});
  } else {
    setStatus(next);
  }
}

const PROBE_INTERVAL_MS = 2000;
const PROBE_LIMIT_MS = 60_000;

/**
 * Restart of the speech server. A server that the program did not start is
 * only asked again (a local launch would not replace it), for a bounded time.
 */
export function restartServer(): void {
  setStatus('starting');
  if (isOutsideServer()) {
    void probeOutsideServer();
    return;
  }
  api.RestartTTSServer().catch((e) => {
    console.warn('[tts] restart failed', e);
    setStatus('error');
  });
}

async function probeOutsideServer(): Promise<void> {
  const deadline = Date.now() + PROBE_LIMIT_MS;
  for (;;) {
    if (get().status !== 'starting') return; // an event decided meanwhile
    try {
      const h = await api.GetTTSServerStatus();
      const st = statusFromQuery(h?.status);
      if (st === 'ready') {
        await refreshToken();
        if (get().status === 'starting') setStatus('ready', (h.engines ?? {}) as EngineMap);
        return;
      }
    } catch {
      // keep probing until the deadline
    }
    if (Date.now() >= deadline) {
      if (get().status === 'starting') setStatus('error');
      return;
    }
    await new Promise((r) => setTimeout(r, PROBE_INTERVAL_MS));
  }
}

/** Whether an engine of the last engine map is usable. */
export function engineUsable(engine: string, engines: EngineMap = get().engines): boolean {
  if (!engine) return false;
  return Object.entries(engines).some(([k, v]) => (k === engine || k.startsWith(engine + '-')) && v === 'ok');
}

// ---- close protocol -------------------------------------------------------

const CLOSE_REFUSED_CONVERTING = 'Please wait: file conversion is in progress. Cannot close the app now.';

/**
 * Longest wait for the saves of a close: a save that hangs (a call never
 * answered) must not keep the window open for good. Past it the close counts
 * as failed, and says so, like a failed save.
 */
export const CLOSE_SAVE_LIMIT_MS = 10_000;

/**
 * The one notice of edits that would not save: the editor shows it, and a
 * close that cannot save them replaces it with what now holds.
 */
export const UNSAVED_EDITS_NOTICE = 'editor-save-failed';

/** What is saved before every close (the editor's pending edits); a rejection keeps the window. */
let closeSaver: () => Promise<void> = () => Promise.resolve();
let closeSaving = false;
/** The last close found its edits unsaved and said so: the next close goes ahead regardless. */
let unsavedShown = false;

export function setCloseSaver(save: () => Promise<void>): void {
  closeSaver = save;
}

/**
 * Saves every pending edit, then lets the window close (`App.AllowClose`,
 * naming this page, so that the program also waits for its other open pages).
 * A failed save keeps the window open with the failure shown, and a close
 * asked again goes ahead even if saving fails again. While the program quits
 * anyway (a signal), a failed save is shown as such (the edits are lost) and
 * the close is never allowed: the shell then quits on its own and notes in
 * its log that the page did not confirm.
 */
async function saveThenClose(quitting: boolean): Promise<void> {
  if (closeSaving) return; // one close at a time: the one under way decides
  closeSaving = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`saving took longer than ${CLOSE_SAVE_LIMIT_MS / 1000} s`)),
        CLOSE_SAVE_LIMIT_MS,
      );
    });
    await Promise.race([closeSaver(), limit]);
  } catch (e) {
    const why = errorText(e) || t().toast.taskUnknownError;
    // In place of the editor's notice (its Retry included), which no longer holds.
    const notice = { id: UNSAVED_EDITS_NOTICE, duration: Infinity, action: undefined };
    if (quitting) {
      toast.error(t().closingDialog.saveFailedQuitting(why), notice);
      return;
    }
    if (!unsavedShown) {
      unsavedShown = true;
      toast.error(t().closingDialog.saveFailed(why), notice);
      return;
    }
  } finally {
    clearTimeout(timer);
    closeSaving = false;
  }
  unsavedShown = false;
  api.AllowClose(pageId()).catch((e) => console.warn('[close] AllowClose failed', e));
}

export function allowClose(): Promise<void> {
  return saveThenClose(false);
}

/** The payload of a close request that the program follows with a quit whatever the page answers. */
function isQuitting(payload: unknown): boolean {
  return typeof payload === 'object' && payload !== null && (payload as { quitting?: unknown }).quitting === true;
}

export function handleCloseRequest(payload?: unknown): void {
  if (isQuitting(payload)) {
    // Nothing may hold the quit: only the edits are saved first.
    void saveThenClose(true);
    return;
  }
  if (lockHeld()) {
    set({ cannotExitOpen: true });
    return;
  }
  if (get().conversionActive) {
    toast.info(CLOSE_REFUSED_CONVERTING);
    return;
  }
  if (get().status === 'starting') {
    set({ closingDialogOpen: true });
    return;
  }
  void allowClose();
}

/**
 * While the closing dialog waits: close once nothing runs and the server has
 * settled. A server that failed or stopped will not become ready by itself,
 * so those end the wait too.
 */
function retestClose(): boolean {
  const s = get();
  if (!s.closingDialogOpen || lockHeld()) return false;
  if (s.status === 'ready' || s.status === 'error' || s.status === 'offline') {
    set({ closingDialogOpen: false });
    void allowClose();
    return true;
  }
  return false;
}

subscribeLock(() => void retestClose());

// ---- tabs and dialogs -----------------------------------------------------

export function setActiveTab(tab: Tab, opts?: { libraryFromDesign?: boolean }): void {
  const s = get();
  if (tab !== s.activeTab) {
    player.stop();
    set({ activeTab: tab });
  }
  if (tab === 'library' && opts?.libraryFromDesign) {
    set((st) => ({ libDefaultCategory: 'designed', libCategoryNonce: st.libCategoryNonce + 1 }));
  }
}

export function openModelManager(dismissable = true): void {
  set({ modelDialogOpen: true, modelDialogDismissable: dismissable, modelDialogCloseOnReady: false });
}

export function closeModelManager(): void {
  set({ modelDialogOpen: false, modelDialogCloseOnReady: false });
}

/** The model manager applied a selection; with a model it stays open until "ready". */
export function modelsApplied(modelId: string): void {
  if (modelId) {
    set({ modelDialogDismissable: true, modelDialogCloseOnReady: true, activeModelId: modelId });
  } else {
    set({ modelDialogDismissable: true });
    closeModelManager();
  }
}

export function openSettings(section: SettingsSection = 'general'): void {
  set((s) => ({
    settingsDialogOpen: true,
    settingsSection: section,
    settingsSectionNonce: s.settingsSectionNonce + 1,
  }));
}

export function closeSettings(): void {
  set({ settingsDialogOpen: false });
}

export function voiceSaved(): void {
  set((s) => ({ voiceLibRefreshKey: s.voiceLibRefreshKey + 1, libDefaultCategory: 'designed' }));
}

export function refreshVoiceLists(): void {
  set((s) => ({ voiceLibRefreshKey: s.voiceLibRefreshKey + 1 }));
}

export function setConversionActive(active: boolean): void {
  set({ conversionActive: active });
}

export function setAudioDir(hasAudioDir: boolean, openAudioFolder: (() => void) | null): void {
  set({ hasAudioDir, openAudioFolder });
}

export function dismissUpdate(): void {
  if (get().updateInfo?.forceUpdate) return;
  set({ updateDialogOpen: false });
}

export interface WaitReadyOptions {
  signal?: AbortSignal;
  /** Longest wait in ms (default 10 minutes, the server's own start limit). */
  timeoutMs?: number;
  /**
   * `serverLossesHeard()` when the caller's failed attempt began. A loss heard
   * since took the status off "ready", so a server ready now has already come
   * back: the wait ends at once instead of waiting for a change that was missed.
   */
  lossesBefore?: number;
}

function backSinceLoss(lossesBefore: number | undefined): boolean {
  return lossesBefore !== undefined && serverLossesHeard() !== lossesBefore && get().status === 'ready';
}

/**
 * Waits for the speech server to become "ready" again after it was lost, with
 * the new token already fetched. Answers false when the wait times out, is
 * cancelled, or recovery has given up (the crash limit was reached).
 */
export function waitForServerReady(opts: WaitReadyOptions = {}): Promise<boolean> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (ok: boolean) => {
      if (done) return;
      done = true;
      unsub();
      clearTimeout(timer);
      opts.signal?.removeEventListener('abort', onAbort);
      if (!ok) return resolve(false);
      void refreshToken().then(() => resolve(true));
    };
    const check = (s: ControllerState, prev?: ControllerState) => {
      if (s.ttsCrashLimitExceeded) finish(false);
      else if (s.status === 'ready' && (!prev || prev.status !== 'ready')) finish(true);
    };
    const onAbort = () => finish(false);
    const unsub = useController.subscribe((s, prev) => check(s, prev));
    const timer = setTimeout(() => finish(false), opts.timeoutMs ?? 600_000);
    opts.signal?.addEventListener('abort', onAbort);
    if (opts.signal?.aborted) finish(false);
    else if (get().ttsCrashLimitExceeded) finish(false);
    else if (backSinceLoss(opts.lossesBefore)) finish(true);
  });
}
