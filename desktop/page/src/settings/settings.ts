// The page's copy of the user settings: loading, saving and applying them.
import { create } from 'zustand';
import { toast } from 'sonner';
import { api } from '../bridge/appApi';
import { DEFAULT_HOTKEYS } from './hotkeys';
import type { AppSettings } from '../bridge/types';
import { setLanguageSource, t } from '../i18n';
import { errorText } from '../shared/errorText';
import { LOCALE_CODES, loadLocale } from '../i18n/locales';

export const AUDIO_FORMATS = ['wav', 'mp3', 'm4a', 'm4b'] as const;

export function defaultSettings(): AppSettings {
  return {
    language: 'en',
    themeMode: 'light',
    zoom: 100,
    hotkeys: { ...DEFAULT_HOTKEYS },
    audioFormat: 'mp3',
    skipUnsupportedLang: true,
    debugMode: false,
  };
}

/** Fills a stored record up to the page's defaults. */
export function normaliseSettings(raw: unknown): AppSettings {
  const d = defaultSettings();
  if (!raw || typeof raw !== 'object') return d;
  const r = raw as Partial<Record<keyof AppSettings, unknown>>;
  const text = (v: unknown, def: string) => (typeof v === 'string' && v !== '' ? v : def);
  const hotkeys = { ...d.hotkeys };
  if (r.hotkeys && typeof r.hotkeys === 'object') {
    for (const [k, v] of Object.entries(r.hotkeys as Record<string, unknown>)) {
      if (typeof v === 'string') hotkeys[k] = v;
    }
  }
  const fmt =
    typeof r.audioFormat === 'string' && (AUDIO_FORMATS as readonly string[]).includes(r.audioFormat)
      ? r.audioFormat
      : 'mp3';
  return {
    language: text(r.language, d.language),
    themeMode: text(r.themeMode, d.themeMode),
    zoom: typeof r.zoom === 'number' && Number.isFinite(r.zoom) && r.zoom !== 0 ? r.zoom : d.zoom,
    hotkeys,
    audioFormat: fmt,
    skipUnsupportedLang: r.skipUnsupportedLang === undefined ? d.skipUnsupportedLang : r.skipUnsupportedLang === true,
    debugMode: r.debugMode === undefined ? d.debugMode : r.debugMode === true,
  };
}

/** Per-cell audio is WAV, MP3 or M4A; a stored "m4b" (a merge format) makes M4A cells. */
export function cellAudioFormat(s: Pick<AppSettings, 'audioFormat'>): 'wav' | 'mp3' | 'm4a' {
  if (s.audioFormat === 'wav' || s.audioFormat === 'mp3') return s.audioFormat;
  return 'm4a';
}

export function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-color-scheme: dark)').matches;
}

export function shownTheme(themeMode: string): 'light' | 'dark' {
  if (themeMode === 'dark') return 'dark';
  if (themeMode === 'system') return systemPrefersDark() ? 'dark' : 'light';
  return 'light';
}

export function applySettings(s: AppSettings): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  // The language of the texts shown: line breaking (Japanese phrases, Korean
  // words) and font choice follow it.
  root.lang = LOCALE_CODES.includes(s.language) ? s.language : 'en';
  root.classList.toggle('dark', shownTheme(s.themeMode) === 'dark');
  const z = s.zoom > 0 ? s.zoom / 100 : 1;
  (root.style as CSSStyleDeclaration & { zoom: string }).zoom = String(z);
}

async function ensureDictionary(language: string): Promise<void> {
  try {
    await loadLocale(language);
  } catch (e) {
    console.warn('[settings] dictionary not loaded', language, e);
  }
}

interface SettingsState {
  settings: AppSettings;
  loaded: boolean;
  load(): Promise<void>;
  updateSettings(patch: Partial<AppSettings>, opts?: { apply?: boolean }): Promise<void>;
}

export const useSettings = create<SettingsState>((set, get) => ({
  settings: defaultSettings(),
  loaded: false,
  async load() {
    try {
      const s = normaliseSettings(await api.GetAppSettings());
      await ensureDictionary(s.language);
      set({ settings: s, loaded: true });
    } catch (e) {
      console.warn('[settings] load failed', e);
      set({ loaded: true });
    }
    applySettings(get().settings);
  },
  async updateSettings(patch, opts) {
    // A new language shows once its texts are here, all at once rather than key by key.
    if (patch.language !== undefined) await ensureDictionary(patch.language);
    const before = get().settings;
    const next = { ...before, ...patch };
    set({ settings: next });
    if (opts?.apply !== false) applySettings(next);
    try {
      await api.SaveAppSettings(next);
    } catch (e) {
      // The file keeps what it had: show that again, and say why, rather than
      // a value that the next start would not find.
      let stored = before;
      try {
        stored = normaliseSettings(await api.GetAppSettings());
      } catch (readErr) {
        console.warn('[settings] reading back after a failed save failed', readErr);
      }
      set({ settings: stored });
      if (opts?.apply !== false) applySettings(stored);
      toast.error(t().settings.saveFailed(errorText(e) || t().toast.taskUnknownError));
    }
  },
}));

/** The settings' interface language for code outside rendering ("en" when unset). */
export function currentLanguage(): string {
  return useSettings.getState().settings.language || 'en';
}

// t() follows the language these settings hold.
setLanguageSource(currentLanguage);
