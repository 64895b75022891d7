// The model manager's catalogue: the fixed list of models the page offers, and
// the rules that turn the manifest and install state into what a row shows.
import type { EngineMap, Manifest, ModelStatus } from '../bridge/types';
import { languageName } from '../i18n/languages';
import { joinSentences } from '../i18n/format';
import type { Dict } from '../i18n';

export interface CatalogueEntry {
  id: string;
  label: string;
  features: { speech: boolean; design: boolean; fineTuning: boolean };
  memory: string | null;
  disk: string;
  device: string | null;
  languages: string[];
}

const QWEN_LANGS = ['zh', 'en', 'ja', 'ko', 'de', 'fr', 'ru', 'pt', 'es', 'it'];

export const NATIVE = 'native';

export const CATALOGUE: readonly CatalogueEntry[] = [
  {
    id: NATIVE,
    label: 'Linux',
    features: { speech: true, design: false, fineTuning: false },
    memory: null,
    disk: '—',
    device: 'CPU',
    languages: ['zh', 'en', 'ja', 'ko', 'de', 'fr', 'ru', 'pt', 'es', 'it', 'ar', 'th', 'vi', 'id', 'hi'],
  },
  {
    id: 'kokoro-82M',
    label: 'Kokoro-82M',
    features: { speech: true, design: false, fineTuning: false },
    memory: '~0.5 GB',
    disk: '0.34G',
    device: 'CPU',
    languages: ['en', 'zh', 'ja', 'fr', 'es', 'hi', 'it', 'pt'],
  },
  {
    id: 'qwen3-tts-0.6b',
    label: 'QWen3-TTS 0.6B',
    features: { speech: true, design: false, fineTuning: true },
    memory: '~2 GB',
    disk: '1.5G',
    device: null,
    languages: QWEN_LANGS,
  },
  {
    id: 'qwen3-tts-1.7b',
    label: 'QWen3-TTS 1.7B',
    features: { speech: true, design: true, fineTuning: true },
    memory: '~4 GB',
    disk: '3.8G',
    device: null,
    languages: QWEN_LANGS,
  },
  {
    id: 'ostrel',
    label: 'Ostrel',
    features: { speech: true, design: true, fineTuning: false },
    memory: '~2 GB',
    disk: '1.6G',
    device: null,
    languages: [],
  },
];

export const NATIVE_SIZE_TEXT = '0.0 G';
export const DEFAULT_TIER = 'standard';

export function entryOf(id: string): CatalogueEntry | undefined {
  return CATALOGUE.find((e) => e.id === id);
}

interface ManifestFileLike {
  path?: string;
  size?: number;
  sha256?: string;
}
interface TierLike {
  memoryRequired?: string;
  variantFiles?: Record<string, ManifestFileLike[] | null>;
}

/** The tier a model is downloaded and estimated with: "standard", else its first tier. */
export function tierOf(manifest: Manifest | null, id: string): { name: string; tier: TierLike } | null {
  const tiers = (manifest?.models?.[id]?.tiers ?? null) as Record<string, TierLike> | null;
  if (!tiers) return null;
  if (tiers[DEFAULT_TIER]) return { name: DEFAULT_TIER, tier: tiers[DEFAULT_TIER] };
  const first = Object.keys(tiers)[0];
  return first ? { name: first, tier: tiers[first] } : null;
}

/** Bytes of the tier's files over all variants, each distinct SHA-256 once; 0 when a size is unknown. */
export function downloadBytes(manifest: Manifest | null, id: string): number {
  const t = tierOf(manifest, id);
  if (!t) return 0;
  const seen = new Set<string>();
  let sum = 0;
  for (const files of Object.values(t.tier.variantFiles ?? {})) {
    for (const f of files ?? []) {
      const key = f.sha256 || `${f.path}:${f.size}`;
      if (f.sha256 && seen.has(key)) continue;
      seen.add(key);
      const size = Number(f.size) || 0;
      if (size <= 0) return 0; // a file of unknown size: the total is not known either
      sum += size;
    }
  }
  return sum;
}

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

/** "{n} KB" below 1 MiB, "{n} MB" below 1 GiB, else "{n.nn} GB". */
export function formatSize(bytes: number): string {
  if (bytes < MB) return `${Math.round(bytes / KB)} KB`;
  if (bytes < GB) return `${Math.round(bytes / MB)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

export function sizeText(manifest: Manifest | null, id: string): string {
  if (id === NATIVE) return NATIVE_SIZE_TEXT;
  const n = downloadBytes(manifest, id);
  return n > 0 ? formatSize(n) : (entryOf(id)?.disk ?? '');
}

export function modelLanguages(manifest: Manifest | null, id: string): string[] {
  const fromManifest = manifest?.models?.[id]?.languages;
  if (Array.isArray(fromManifest) && fromManifest.length > 0) return fromManifest;
  return entryOf(id)?.languages ?? [];
}

export function languageMatches(list: string[], language: string): boolean {
  const code = language === 'zh-Hant' ? 'zh' : language;
  return list.includes(code);
}

/** The engine a model runs on: "qwen3" for the Qwen3-TTS models, "kokoro", "ostrel", else the id itself. */
export function modelEngine(id: string): string {
  if (id.startsWith('qwen3-tts')) return 'qwen3';
  if (id.startsWith('kokoro')) return 'kokoro';
  if (id.startsWith('ostrel')) return 'ostrel';
  return id;
}

// Engines the bundled speech server has no runtime for: it speaks with the
// system voices and Ostrel only, and reports these engines as failed.
const ENGINES_WITHOUT_RUNTIME: ReadonlySet<string> = new Set(['kokoro', 'qwen3']);

/**
 * Whether an engine ("qwen3", "kokoro", "ostrel", "system") can run on this
 * system: the bundled server has it, or the server in use reports a model of
 * it usable (an outside server may have the runtime).
 */
export function engineAvailableHere(engine: string, engines: EngineMap): boolean {
  if (!ENGINES_WITHOUT_RUNTIME.has(engine)) return true;
  return Object.entries(engines).some(([k, v]) => v === 'ok' && modelEngine(k) === engine);
}

/** Whether a model of the catalogue can run on this system (see engineAvailableHere). */
export function availableHere(id: string, engines: EngineMap): boolean {
  return id === NATIVE || engineAvailableHere(modelEngine(id), engines);
}

export type InstallState = 'installed' | 'missing' | 'not_downloaded';

export function isInstalled(id: string, status: ModelStatus | undefined): boolean {
  return id === NATIVE || !!status?.installedTiers?.[DEFAULT_TIER];
}

export function installState(
  id: string,
  status: ModelStatus | undefined,
  applied: boolean,
  requiresMissing: string[],
): InstallState {
  if (isInstalled(id, status)) return applied && requiresMissing.includes(id) ? 'missing' : 'installed';
  return applied || !!status?.downloadPath ? 'missing' : 'not_downloaded';
}

export type SpeedWord = 'fast' | 'slow' | 'verySlow';

/** Speed word of a real-time factor, for the models whose speed varies by machine. */
export function speedWord(id: string, rtf: number | undefined): SpeedWord | null {
  if (!(id.startsWith('qwen3-tts') || id.startsWith('ostrel')) || rtf === undefined || !Number.isFinite(rtf))
    return null;
  if (rtf < 1) return 'fast';
  if (rtf <= 3) return 'slow';
  return 'verySlow';
}

export interface SummaryTexts {
  summaryOf: (id: string) => string;
  excellent: string;
  fast: string;
  slow: string;
  verySlow: string;
}

/** The speed summary's texts out of the model manager's dictionary. */
export function summaryTexts(t: Dict['modelManager']): SummaryTexts {
  return {
    summaryOf: (id: string) => t.models[id]?.speedSummary ?? '',
    excellent: t.models['qwen3-tts-1.7b']?.speedSummary ?? '',
    fast: t.speedFast,
    slow: t.speedSlow,
    verySlow: t.speedVerySlow,
  };
}

export function speedSummary(id: string, rtf: number | undefined, t: SummaryTexts): string {
  const word = speedWord(id, rtf);
  if (!word) return t.summaryOf(id);
  const head = id.endsWith('-1.7b') ? t.excellent : t.summaryOf(id);
  return joinSentences(head, word === 'fast' ? t.fast : word === 'slow' ? t.slow : t.verySlow);
}

/** A model's name for the user: the manifest's label, else the catalogue's, else the id. */
export function modelLabel(manifest: Manifest | null, id: string): string {
  return (manifest?.models?.[id]?.label as string | undefined) ?? entryOf(id)?.label ?? id;
}

/**
 * The code that begins the desktop side's refusal to download while no model
 * mirror is configured (in a rejected call's text and a download-error event's).
 */
export const NO_MIRROR_CODE = 'ERR_NO_MIRROR';

/** A download or apply failure as the model manager shows it: known refusals in the interface language. */
export function shownModelError(error: string, t: Dict['modelManager']): string {
  return error.startsWith(NO_MIRROR_CODE) ? t.noMirror : error;
}

function firstNumber(text: string | undefined | null): number | null {
  const m = /(\d+(?:\.\d+)?)/.exec(text ?? '');
  return m ? Number(m[1]) : null;
}

/** Warnings before selecting a model: too little memory, or the interface language unsupported. */
export function selectionWarnings(
  manifest: Manifest | null,
  id: string,
  systemRAM: string | undefined,
  language: string,
  t: { memory: (label: string) => string; language: (label: string, language: string) => string },
): string[] {
  const out: string[] = [];
  const label = modelLabel(manifest, id);
  const have = firstNumber(systemRAM);
  const need = firstNumber(tierOf(manifest, id)?.tier.memoryRequired);
  if (have !== null && need !== null && have < need * 1.2) out.push(t.memory(label));
  const langs = modelLanguages(manifest, id);
  if (langs.length > 0 && !languageMatches(langs, language))
    out.push(t.language(label, languageName(language, language)));
  return out;
}

/** The selection after toggling a model: one Qwen3 model at a time; native always stays. */
export function toggleSelection(selected: string[], id: string): string[] {
  if (id === NATIVE) return selected;
  if (selected.includes(id)) return selected.filter((s) => s !== id);
  const kept = id.startsWith('qwen3-tts') ? selected.filter((s) => !s.startsWith('qwen3-tts')) : selected;
  return [...kept, id];
}

/** Rows in catalogue order: native first, then models that speak the language, then the rest. */
export function rowOrder(manifest: Manifest | null, language: string): CatalogueEntry[] {
  const rest = CATALOGUE.filter((e) => e.id !== NATIVE);
  const match = rest.filter((e) => languageMatches(modelLanguages(manifest, e.id), language));
  const other = rest.filter((e) => !match.includes(e));
  return [CATALOGUE[0], ...match, ...other];
}
