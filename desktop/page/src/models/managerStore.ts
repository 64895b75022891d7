// State and actions of the model manager: loading the install state, the
// selection, the download queue that ends in one application, cancel, delete.
// The queue lives here, not in the dialog, so it runs on while the dialog is closed.
import { create } from 'zustand';
import { toast } from 'sonner';
import { api } from '../bridge/appApi';
import { onEvent } from '../bridge/call';
import { texts } from '../i18n';
import { modelsApplied, openModelManager, useController, type DownloadState } from '../shared/controller';
import { ensureManifest } from './manifest';
import { currentLanguage } from '../settings/settings';
import { telemetry } from '../shared/telemetry';
import {
  CATALOGUE,
  DEFAULT_TIER,
  NATIVE,
  availableHere,
  modelLabel,
  selectionWarnings,
  toggleSelection,
} from './catalogue';
import { modelApi, type ApplyEntry, type DeviceInfo, type HardwareInfo } from './modelApi';
import type { Manifest, ModelStatus } from '../bridge/types';
import { errorText } from '../shared/errorText';

export interface Progress {
  pct: number;
  idx: number;
  total: number;
}

interface Queue {
  models: string[];
  index: number; // -1: no queue
  entries: ApplyEntry[];
  reportId: string;
}

export interface ManagerState {
  step: 'list' | 'detail';
  detailModelId: string | null;
  selected: string[];
  modelStatus: Record<string, ModelStatus>;
  manifest: Manifest | null;
  activeConfigs: ApplyEntry[];
  modelsMissing: string[];
  requiresMissing: string[];
  shareMissing: boolean;
  modelDir: string;
  loading: boolean;
  applying: boolean;
  deleting: boolean;
  deleteConfirm: boolean;
  error: string | null;
  downloadingModelId: string | null;
  downloadInitializing: boolean;
  queueInfo: { total: number; current: number } | null;
  modelProgress: Record<string, Progress>;
  queue: Queue;
  rtf: Record<string, number>;
  deviceInfo: DeviceInfo | null;
  hardwareInfo: HardwareInfo | null;
  hwLoading: boolean;
  dictZh: boolean;
  dictJa: boolean;
}

const noQueue: Queue = { models: [], index: -1, entries: [], reportId: '' };

const initial: ManagerState = {
  step: 'list',
  detailModelId: null,
  selected: [NATIVE],
  modelStatus: {},
  manifest: null,
  activeConfigs: [],
  modelsMissing: [],
  requiresMissing: [],
  shareMissing: false,
  modelDir: '',
  loading: false,
  applying: false,
  deleting: false,
  deleteConfirm: false,
  error: null,
  downloadingModelId: null,
  downloadInitializing: false,
  queueInfo: null,
  modelProgress: {},
  queue: noQueue,
  rtf: {},
  deviceInfo: null,
  hardwareInfo: null,
  hwLoading: false,
  dictZh: true,
  dictJa: false,
};

export const useManager = create<ManagerState>(() => ({ ...initial }));
const get = useManager.getState;
const set = useManager.setState;

function statusMap(list: ModelStatus[] | null): Record<string, ModelStatus> {
  const out: Record<string, ModelStatus> = {};
  for (const s of list ?? []) if (s && s.modelId) out[s.modelId] = s;
  return out;
}

async function loadConfigs(): Promise<string[]> {
  const configs = (await api.GetModelConfigs()) ?? [];
  const active = configs.filter((c) => c && c.activeModelId);
  set({ activeConfigs: active.map((c) => ({ modelId: c.activeModelId, tier: c.activeTier })) });
  return active.map((c) => c.activeModelId);
}

export async function reloadStatuses(): Promise<void> {
  try {
    set({ modelStatus: statusMap(await api.GetModelStatuses([])) });
  } catch {
    // left as it was
  }
}

/** Opening: the page and the detail are reset, a running queue is not. */
export async function openManager(): Promise<void> {
  set({ step: 'list', detailModelId: null, loading: true, deleteConfirm: false });
  void loadConfigs().catch(() => {});
  set({ hwLoading: true });
  modelApi
    .GetDeviceInfo()
    .then((deviceInfo) => set({ deviceInfo }))
    .catch(() => {});
  modelApi
    .GetHardwareInfo()
    .then((hardwareInfo) => set({ hardwareInfo }))
    .catch(() => {})
    .finally(() => set({ hwLoading: false }));
  for (const e of CATALOGUE) {
    if (e.id === NATIVE) continue;
    modelApi
      .GetRTFEstimate(e.id, DEFAULT_TIER)
      .then((r) => set((s) => ({ rtf: { ...s.rtf, [e.id]: r } })))
      .catch(() => {});
  }
  try {
    let statuses: Record<string, ModelStatus> | null = null;
    try {
      statuses = statusMap(await api.GetModelStatuses([]));
      set({ modelStatus: statuses });
    } catch {
      statuses = null;
    }
    set({ manifest: await ensureManifest() });
    if (!statuses) return;
    let active: string[] = [];
    try {
      active = await loadConfigs();
    } catch {
      // no applied models known
    }
    const ids = Object.keys(statuses);
    const dirFor = active[0] ?? ids.find((id) => statuses![id].downloadPath) ?? ids.find((id) => id !== NATIVE) ?? '';
    await Promise.all([
      api
        .CheckResources()
        .then((r) =>
          set({
            modelsMissing: r.modelsMissing ?? [],
            requiresMissing: r.requiresMissing ?? [],
            shareMissing: !!r.shareMissing,
          }),
        )
        .catch(() => {}),
      api
        .IsOnboarded()
        .then(() => {
          if (get().queue.index < 0) set({ selected: [NATIVE, ...active.filter((a) => a !== NATIVE && runsHere(a))] });
        })
        .catch(() => set({ selected: [NATIVE] })),
      modelApi
        .GetModelDir(dirFor)
        .then((modelDir) => {
          // A folder chosen before the manager opened stays chosen.
          const chosen = chosenModelDir;
          chosenModelDir = null;
          set({ modelDir: chosen ?? modelDir });
        })
        .catch(() => {}),
    ]);
  } finally {
    set({ loading: false });
  }
}

function mirrorOf(): string {
  const m = get().manifest as { defaultMirror?: string } | null;
  return m?.defaultMirror || 'huggingface';
}

function dictFlags(id: string): [boolean, boolean] {
  const s = get();
  return id.startsWith('kokoro') ? [s.dictZh, s.dictJa] : [false, false];
}

function startDownload(id: string, tier: string, source: string): Promise<void> {
  const [zh, ja] = dictFlags(id);
  return modelApi.DownloadModel(id, tier, mirrorOf(), get().modelDir, zh, ja, source);
}

/** Whether a model can run with the engines of the speech server in use. */
function runsHere(id: string): boolean {
  return availableHere(id, useController.getState().engines);
}

export function toggleModel(id: string): void {
  const s = get();
  if (id === NATIVE || s.queue.index >= 0 || s.applying || !runsHere(id)) return;
  if (!s.selected.includes(id)) {
    const t = texts(currentLanguage()).modelManager;
    const warnings = selectionWarnings(s.manifest, id, s.hardwareInfo?.systemRAM, currentLanguage(), {
      memory: t.notRecommendedDevice,
      language: t.notRecommendedLanguage,
    });
    if (warnings.length > 0) toast.warning(warnings.join('\n'));
  }
  set({ selected: toggleSelection(s.selected, id) });
}

async function applyEntries(entries: ApplyEntry[], reportId: string): Promise<void> {
  set({ applying: true, error: null });
  try {
    await modelApi.ApplyModels(entries);
    set({ queue: noQueue });
    modelsApplied(reportId);
  } catch (e) {
    set({ applying: false, error: errorText(e), queue: noQueue });
    void reloadStatuses();
  }
}

/** The list's main button (no ids) or enabling from the detail page (its id). */
export async function applySelection(givenIds?: string[]): Promise<void> {
  const s = get();
  const union = givenIds ? [...s.selected, ...givenIds.filter((id) => !s.selected.includes(id))] : s.selected;
  // A model this system cannot run is never downloaded nor applied.
  const selection = [NATIVE, ...union.filter((id) => id !== NATIVE && runsHere(id))];
  set({ selected: selection });
  telemetry.modelEnableClicked(selection.join(','));
  const models = selection.filter((id) => id !== NATIVE);
  if (models.length === 0) {
    await applyEntries([], '');
    return;
  }
  const entries = models.map((id) => ({
    modelId: id,
    tier: (givenIds && s.activeConfigs.find((c) => c.modelId === id)?.tier) || DEFAULT_TIER,
  }));
  const reportId = givenIds?.[0] ?? models[0];
  set({
    queue: { models, index: 0, entries, reportId },
    queueInfo: { total: models.length, current: 1 },
    downloadingModelId: models[0],
    error: null,
  });
  try {
    await startDownload(models[0], entries[0].tier, 'enable_toggle');
  } catch (e) {
    set({ error: errorText(e), queue: noQueue, queueInfo: null, downloadingModelId: null });
  }
}

function dropProgress(...ids: (string | null)[]): void {
  set((s) => {
    const p = { ...s.modelProgress };
    for (const id of ids) if (id) delete p[id];
    return { modelProgress: p };
  });
}

export async function onDownloadComplete(payload: unknown): Promise<void> {
  const s = get();
  const q = s.queue;
  dropProgress(q.index >= 0 ? q.models[q.index] : null, s.downloadingModelId);
  if (q.index < 0) {
    const id = typeof payload === 'string' && payload ? payload : s.downloadingModelId;
    set({ downloadingModelId: null, downloadInitializing: false });
    if (id) {
      try {
        const one = statusMap(await api.GetModelStatuses([id]));
        set((st) => ({ modelStatus: { ...st.modelStatus, ...one } }));
      } catch {
        // left as it was
      }
    }
    return;
  }
  if (q.index >= q.models.length - 1) {
    set({ downloadingModelId: null, queueInfo: null, queue: { ...q, index: -1 } });
    const entries = q.entries.length > 0 ? q.entries : q.models.map((id) => ({ modelId: id, tier: DEFAULT_TIER }));
    await applyEntries(entries, q.reportId);
    return;
  }
  const index = q.index + 1;
  const next = q.models[index];
  set({ queue: { ...q, index }, queueInfo: { total: q.models.length, current: index + 1 }, downloadingModelId: next });
  try {
    await startDownload(next, q.entries[index]?.tier ?? DEFAULT_TIER, 'enable_toggle');
  } catch (e) {
    set({ error: errorText(e), queue: noQueue, queueInfo: null, downloadingModelId: null });
  }
}

/** Follows the shared download state (progress, end, failure). */
export function followDownload(d: DownloadState): void {
  const s = get();
  const id = s.downloadingModelId;
  if (d.error) {
    dropProgress(id);
    set({ downloadInitializing: false, downloadingModelId: null, queueInfo: null, queue: noQueue, error: d.error });
    toast.error(texts(currentLanguage()).modelManager.modelDownloadFailed(id ? modelLabel(s.manifest, id) : ''));
    return;
  }
  if (d.active) {
    if (id) set((st) => ({ modelProgress: { ...st.modelProgress, [id]: { pct: d.pct, idx: d.idx, total: d.total } } }));
    return;
  }
  if (d.pct >= 100) {
    dropProgress(id);
    set({ downloadInitializing: false });
    if (get().queue.index < 0) set({ downloadingModelId: null });
  }
}

export async function updateDetail(): Promise<void> {
  const id = get().detailModelId;
  if (!id || id === NATIVE) return;
  set({ error: null, downloadInitializing: true, downloadingModelId: id });
  try {
    await startDownload(id, DEFAULT_TIER, 'download_button');
  } catch (e) {
    set({ downloadInitializing: false, downloadingModelId: null, error: errorText(e) });
  }
}

export async function cancelDownload(): Promise<void> {
  const id = get().downloadingModelId;
  if (!id) return;
  try {
    await modelApi.CancelDownload(id);
    dropProgress(id);
    set({ downloadInitializing: false, downloadingModelId: null, queueInfo: null, queue: noQueue });
  } catch {
    // nothing changes
  }
}

export async function deleteDetail(): Promise<void> {
  const s = get();
  const id = s.detailModelId;
  if (!id || id === NATIVE || s.deleting) return;
  if (!s.deleteConfirm) {
    set({ deleteConfirm: true });
    return;
  }
  const wasApplied = s.activeConfigs.some((c) => c.modelId === id);
  set({ deleting: true });
  try {
    await modelApi.DeleteModel(id);
    await reloadStatuses();
    await loadConfigs().catch(() => {});
    set((st) => ({
      selected: st.selected.filter((x) => x !== id),
      step: 'list',
      detailModelId: null,
      deleteConfirm: false,
      applying: wasApplied ? true : st.applying,
    }));
  } catch (e) {
    set({ error: errorText(e) });
  } finally {
    set({ deleting: false });
  }
}

let chosenModelDir: string | null = null;

/** A model folder picked in this page for a chooser that another page opened:
 * shown in the manager, which opens for it. */
export function takeModelDir(dir: string): void {
  const s = get();
  if (s.queue.index >= 0 || s.applying) return;
  if (useController.getState().modelDialogOpen) {
    set({ modelDir: dir });
    return;
  }
  chosenModelDir = dir;
  set({ modelDir: dir });
  openModelManager();
}

export async function chooseModelDir(): Promise<void> {
  const s = get();
  if (s.queue.index >= 0 || s.applying) return;
  try {
    const dir = await modelApi.SelectModelDir();
    if (dir) set({ modelDir: dir });
  } catch (e) {
    console.warn('[models] folder choice', e);
  }
}

export function showDetail(id: string): void {
  set({ step: 'detail', detailModelId: id, deleteConfirm: false });
}

export function showList(): void {
  set({ step: 'list', detailModelId: null, deleteConfirm: false });
}

export function setDict(which: 'zh' | 'ja', on: boolean): void {
  set(which === 'zh' ? { dictZh: on } : { dictJa: on });
}

/** Server status while the manager is mounted: "ready" ends applying and reloads the applied set. */
export function onServerStatus(status: string): void {
  if (status === 'ready') {
    set({ applying: false, error: null });
    void loadConfigs().catch(() => {});
  } else if (status === 'error') {
    set({ applying: false });
  }
}

let started = false;

/** Subscribes the manager to its events and to the shared download state (once per page). */
export function startManager(): void {
  if (started) return;
  started = true;
  onEvent('model:download-complete', (id) => void onDownloadComplete(id));
  onEvent('tts:error', (p) => {
    const d = (p ?? {}) as { reason?: string; error?: string; message?: string };
    const text = typeof p === 'string' ? p : d.reason || d.error || d.message || '';
    set({ applying: false, error: text || null });
  });
  let last = useController.getState();
  useController.subscribe((c) => {
    const d = c.downloadState;
    if (
      d.active !== last.downloadState.active ||
      d.pct !== last.downloadState.pct ||
      d.error !== last.downloadState.error
    )
      followDownload(d);
    if (c.status !== last.status) onServerStatus(c.status);
    last = c;
  });
}
