// Interface texts by language: English is complete and fills in, key by key,
// whatever another language's dictionary lacks.
import { useMemo } from 'react';
import en, { type Dict } from './en';
import { LOCALES } from './locales';
import { currentLanguage } from '../settings/settings';

export type { Dict } from './en';
export { SUPPORT_EMAIL } from './en';

type DeepPartial<T> = T extends (...args: never[]) => unknown
  ? T
  : T extends readonly unknown[]
    ? T
    : T extends object
      ? { [K in keyof T]?: DeepPartial<T[K]> }
      : T;

export type PartialDict = DeepPartial<Dict>;

const dictionaries: Record<string, PartialDict> = { ...LOCALES };

/** Adds (or replaces) the dictionary of a language. */
export function registerDictionary(code: string, dict: PartialDict): void {
  dictionaries[code] = dict;
  cache.clear();
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** English shape, other language's values: records merge, lists are taken whole, unknown keys drop. */
export function mergeDict(
  base: Record<string, unknown>,
  over: Record<string, unknown> | undefined,
): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(base)) {
    const o = over?.[k];
    if (isRecord(v)) out[k] = mergeDict(v, isRecord(o) ? o : undefined);
    else out[k] = over && Object.prototype.hasOwnProperty.call(over, k) && o !== undefined ? o : v;
  }
  return out;
}

// Wording that differs on Windows; the other platforms use the English dictionary's.
const WINDOWS_WORDING: PartialDict = {
  voicePanel: { nativeQualityWarning: 'Windows built-in voice quality is low, only suitable for demo.' },
  voiceLibrary: {
    native: 'Windows',
    nativeTooltip: 'Voices built into Windows. No AI model required, low quality, supports 30+ languages.',
  },
  modelManager: {
    models: { native: { description: 'Windows built-in voices, no model download needed, supports 30+ languages.' } },
  },
};

function detectWindows(): boolean {
  if (typeof navigator === 'undefined') return false;
  return /Win/.test(navigator.platform || navigator.userAgent || '');
}

let onWindows = detectWindows();
let english: Dict = buildEnglish();

function buildEnglish(): Dict {
  return (
    onWindows ? mergeDict(en as unknown as Record<string, unknown>, WINDOWS_WORDING as Record<string, unknown>) : en
  ) as Dict;
}

/** For tests: choose the Windows or the default wording. */
export function setWindowsWording(win: boolean): void {
  onWindows = win;
  english = buildEnglish();
  cache.clear();
}

const cache = new Map<string, Dict>();

export function texts(language: string | undefined | null): Dict {
  const code = language || 'en';
  if (code === 'en') return english;
  let d = cache.get(code);
  if (!d) {
    const own = dictionaries[code];
    d = own
      ? (mergeDict(english as unknown as Record<string, unknown>, own as Record<string, unknown>) as Dict)
      : english;
    cache.set(code, d);
  }
  return d;
}

/** The text of a dotted key ("generation.channelLabel.project-file"), or undefined. */
export function lookup(dict: Dict, path: string): unknown {
  let cur: unknown = dict;
  // Keys themselves may hold dots only inside the data-indexed families, so walk greedily.
  const parts = path.split('.');
  for (let i = 0; i < parts.length; i++) {
    if (!isRecord(cur)) return undefined;
    let found = false;
    for (let j = parts.length; j > i; j--) {
      const k = parts.slice(i, j).join('.');
      if (Object.prototype.hasOwnProperty.call(cur, k)) {
        cur = cur[k];
        i = j - 1;
        found = true;
        break;
      }
    }
    if (!found) return undefined;
  }
  return cur;
}

/** The texts of the interface language now set, for code outside rendering. */
export function t(): Dict {
  return texts(currentLanguage());
}

export function useTexts(language: string): Dict {
  return useMemo(() => texts(language), [language]);
}
