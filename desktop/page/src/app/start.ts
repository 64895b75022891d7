// The page's start: the controller's event subscriptions, its first queries,
// the onboarding check and the update check (once per page).
import { toast } from 'sonner';
import { api } from '../bridge/appApi';
import { onEvent } from '../bridge/call';
import type { EngineMap } from '../bridge/types';
import { t } from '../i18n';
import { ensureManifest } from '../models/manifest';
import { useSettings } from '../settings/settings';
import {
  handleCloseRequest,
  handleStatusEvent,
  openModelManager,
  openSettings,
  refreshVoiceLists,
  setCloseSaver,
  setStatus,
  useController,
} from '../shared/controller';
import { flushEdits } from '../editor/editorStore';
import { statusFromQuery } from '../shared/serverCrashes';
import { telemetry } from '../shared/telemetry';

const get = useController.getState;
const set = useController.setState;

// ---- events ---------------------------------------------------------------

function queryKokoroDicts(id = 'kokoro-82M'): void {
  api
    .GetModelStatuses([id])
    .then((list) => {
      const k = (list ?? []).find((m) => m.modelId === 'kokoro-82M');
      set({ kokoroDicts: { ...(k?.installedDicts ?? {}) } });
    })
    .catch(() => set({ kokoroDicts: {} }));
}

function subscribeEvents(): void {
  onEvent('tts:status', handleStatusEvent);
  // A state file that could not be read was kept aside before a change replaced it.
  onEvent('file:damaged', (p) => {
    const d = (p ?? {}) as { file?: string; keptAs?: string; reason?: string };
    toast.error(t().toast.fileDamaged(d.file ?? '', d.keptAs ?? '', d.reason ?? ''), { duration: Infinity });
  });
  onEvent('model:download-progress', (p) => {
    const d = (p ?? {}) as { overallPct?: number; fileName?: string; fileIndex?: number; fileCount?: number };
    set({
      downloadState: {
        active: true,
        pct: Number(d.overallPct) || 0,
        file: d.fileName ?? '',
        idx: Number(d.fileIndex) || 0,
        total: Number(d.fileCount) || 0,
        error: null,
        retryMsg: null,
      },
    });
  });
  onEvent('model:download-complete', (id) => {
    set((s) => ({ downloadState: { ...s.downloadState, active: false, pct: 100, error: null } }));
    if (typeof id === 'string' && id.startsWith('kokoro')) queryKokoroDicts(id);
  });
  onEvent('model:download-retry', (p) => {
    const d = (p ?? {}) as { attempt?: number; maxAttempts?: number; file?: string };
    const msg = t().toast.downloadRetry(Number(d.attempt) || 0, Number(d.maxAttempts) || 0, d.file ?? '');
    set((s) => ({ downloadState: { ...s.downloadState, retryMsg: msg } }));
  });
  onEvent('model:download-error', (p) => {
    const d = (p ?? {}) as { error?: string; message?: string };
    const error = d.error || d.message || t().toast.downloadFailed;
    set((s) => ({ downloadState: { ...s.downloadState, active: false, retryMsg: null, error } }));
  });
  onEvent('model:download-cancelled', () => {
    set((s) => ({ downloadState: { ...s.downloadState, active: false, error: null } }));
  });
  onEvent('voices:updated', () => refreshVoiceLists());
  // Every close saves the editor's pending edits first.
  setCloseSaver(flushEdits);
  onEvent('window:close-request', (payload) => handleCloseRequest(payload));
  onEvent('settings:open', (section) => {
    openSettings(section === 'shortcuts' || section === 'general' ? section : 'about');
  });
}

// ---- start ----------------------------------------------------------------

export async function onboardingCheck(): Promise<boolean> {
  let onboarded: boolean;
  try {
    onboarded = await api.IsOnboarded();
  } catch {
    openModelManager(false);
    telemetry.modelDialogShown('init_error');
    return false;
  }
  if (!onboarded) {
    openModelManager(true);
    telemetry.modelDialogShown('init_new_user');
    return true;
  }
  try {
    const configs = (await api.GetModelConfigs()) ?? [];
    if (configs.some((c) => c && c.activeModelId)) {
      const r = await api.CheckResources();
      if ((r.modelsMissing?.length ?? 0) > 0 || (r.requiresMissing?.length ?? 0) > 0 || r.shareMissing) {
        openModelManager(false);
        telemetry.modelDialogShown('init_upgrade');
      }
    }
  } catch (e) {
    console.warn('[start] resource check failed', e);
  }
  return true;
}

export async function updateCheck(): Promise<void> {
  try {
    const u = await api.CheckForUpdates();
    if (u && u.hasUpdate) {
      set({
        updateInfo: {
          version: u.newVersion ?? '',
          description: u.description ?? '',
          forceUpdate: !!u.forceUpdate,
          appUrl: u.appUrl ?? '',
        },
        updateDialogOpen: true,
      });
    }
  } catch {
    // silent
  }
}

/** Tells the user what the program's start found damaged; it stays until dismissed. */
function showStartProblems(): void {
  api
    .GetStartProblems()
    .then((list) => {
      for (const p of Array.isArray(list) ? list : []) {
        if (p && p.kind === 'catalogueDamaged')
          toast.error(t().toast.catalogueDamaged(p.file ?? '', p.reason ?? ''), { duration: Infinity });
        if (p && p.kind === 'settingsDamaged')
          toast.error(t().toast.settingsDamaged(p.file ?? '', p.reason ?? ''), { duration: Infinity });
      }
    })
    .catch((e) => console.warn('[start] start problems not read', e));
}

let started = false;

/** The controller's first queries and its event subscriptions (once per page). */
export function startController(): void {
  if (started) return;
  started = true;
  subscribeEvents();
  void useSettings.getState().load();
  api
    .GetTTSServerStatus()
    .then((h) => {
      // An event that arrived first wins over the older answer.
      if (get().status !== 'offline') return;
      const st = statusFromQuery(h?.status);
      setStatus(st, h?.engines ? (h.engines as EngineMap) : undefined);
    })
    .catch(() => {});
  queryKokoroDicts();
  showStartProblems();
  void onboardingCheck().then((goOn) => {
    if (goOn) void updateCheck();
  });
  api
    .GetModelConfig()
    .then((c) => {
      if (c?.activeModelId) set({ activeModelId: c.activeModelId });
    })
    .catch(() => {})
    .finally(() => void ensureManifest());
}
