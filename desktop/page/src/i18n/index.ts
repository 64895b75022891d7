// Interface texts by language: English is complete and fills in, key by key,
// whatever another language's dictionary lacks.
import { useMemo } from 'react';
import en, { type Dict } from './en';
import { LOCALES } from './locales';
import type { PartialDict } from './locales/types';

export type { Dict } from './en';
export { SUPPORT_EMAIL } from './en';
export type { PartialDict } from './locales/types';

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

// Merged dictionaries by platform wording and language code.
const cache = new Map<string, Dict>();

/** The texts of a language: its own dictionary over English, English for an unknown or empty code. */
export function texts(language: string | undefined | null): Dict {
  const windows = detectWindows();
  const english = windows ? windowsEnglish() : en;
  const code = language || 'en';
  const own = code === 'en' ? undefined : LOCALES[code];
  if (!own) return english;
  const key = `${windows ? 'win' : 'other'}:${code}`;
  let d = cache.get(key);
  if (!d) {
    d = mergeDict(english as unknown as Record<string, unknown>, own as Record<string, unknown>) as Dict;
    cache.set(key, d);
  }
  return d;
}

let windowsWording: Dict | null = null;

function windowsEnglish(): Dict {
  windowsWording ??= mergeDict(
    en as unknown as Record<string, unknown>,
    WINDOWS_WORDING as Record<string, unknown>,
  ) as unknown as Dict;
  return windowsWording;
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

// Reads the interface language now set; the settings install theirs when they
// load (settings/settings.ts), English until then.
let languageNow: () => string = () => 'en';

/** Installs the reader of the interface language that t() follows; never fails. */
export function setLanguageSource(source: () => string): void {
  languageNow = source;
}

/** The texts of the interface language now set, for code outside rendering. */
export function t(): Dict {
  return texts(languageNow());
}

export function useTexts(language: string): Dict {
  return useMemo(() => texts(language), [language]);
}
