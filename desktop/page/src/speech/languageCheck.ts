// Which language a text is in, which code to send, and whether the voice can speak it.
import { deferredModule } from '../shared/deferredModule';
import { currentManifest } from '../models/manifest';
import type { Manifest } from '../bridge/types';

export interface Detection {
  iso: string | null;
  certain: boolean;
  confidence: number;
}

export interface LangVerdict {
  language: string;
  supported: boolean;
  detectedName: string;
  reason?: 'voice_mismatch' | 'engine_unsupported';
  voiceEngine?: 'Kokoro' | 'System' | 'Qwen3-TTS' | 'Ostrel';
  voiceName?: string;
  voiceLang?: string;
}

export type Identifier = (text: string) => { lang: string; accuracy: number }[];

const tinyld = deferredModule(() => import('tinyld'));

/** Loads the statistical identifier; callers await it before detectLanguage. */
export function languageIdentifierReady(): Promise<unknown> {
  return tinyld.load();
}

/** The statistical identifier of Latin-script text (no guess until it is loaded). */
export const statisticalIdentifier: Identifier = (text) => tinyld.get()?.detectAll(text) ?? [];

const KOKORO_LETTERS: Record<string, string> = {
  a: 'en',
  b: 'en',
  e: 'es',
  f: 'fr',
  h: 'hi',
  i: 'it',
  j: 'ja',
  p: 'pt',
  z: 'zh',
};

export function kokoroVoiceLang(voiceKey: string): string | null {
  if (!voiceKey.startsWith('kokoro:')) return null;
  const first = voiceKey.slice('kokoro:'.length).charAt(0);
  return KOKORO_LETTERS[first] ?? null;
}

export function systemVoiceLang(voiceKey: string): string | null {
  if (!voiceKey.startsWith('system:')) return null;
  const rest = voiceKey.slice('system:'.length);
  if (rest === '') return null;
  const colon = rest.indexOf(':');
  const part = colon >= 0 ? rest.slice(0, colon) : rest;
  const lang = part.split('_')[0].toLowerCase();
  return lang === '' ? null : lang;
}

export function engineLanguages(prefix: string, manifest: Manifest | null = currentManifest()): Set<string> | null {
  if (!manifest?.models) return null;
  let found = false;
  const out = new Set<string>();
  for (const [id, m] of Object.entries(manifest.models)) {
    if (!id.startsWith(prefix)) continue;
    found = true;
    for (const l of m.languages ?? []) out.add(l);
  }
  return found ? out : null;
}

export function langDisplayName(code: string, uiLanguage = 'en'): string {
  try {
    const n = new Intl.DisplayNames([uiLanguage || 'en'], { type: 'language' }).of(code);
    return n || code;
  } catch {
    return code;
  }
}

const inRange = (cp: number, lo: number, hi: number) => cp >= lo && cp <= hi;

/**
 * The language of a text. `voiceLang`, the language of the voice that is to
 * speak it, lets the text's script count for that voice: a few short words in
 * its script, Han characters for a Japanese voice, a text mostly in a Chinese,
 * Japanese or Korean voice's script.
 */
export function detectText(
  text: string,
  identify: Identifier = statisticalIdentifier,
  voiceLang: string | null = null,
): Detection {
  const result = detectInner(text, identify, voiceLang);
  console.log(
    `[TTS][lang-detect] iso=${result.iso ?? 'null'} certain=${result.certain} confidence=${result.confidence} text=${JSON.stringify(
      Array.from(text).slice(0, 40).join(''),
    )}`,
  );
  return result;
}

// Punctuation and symbols other than an apostrophe inside a word. They say
// nothing about the language, and the identifier takes some of them for a
// script's own marks ("|" reads as the Devanagari danda: a line of English
// prose after a pipe came out Hindi).
const NOT_LANGUAGE = /(?<!\p{L})['’]|['’](?!\p{L})|[^\P{P}'’]|\p{S}/gu;

/** The text as the identification sees it: words, digits and spaces. */
export function identifiableText(text: string): string {
  return text.replace(NOT_LANGUAGE, ' ').replace(/\s+/g, ' ').trim();
}

/** The script a language is written in, as Intl's likely subtags have it ("Latn", "Cyrl", "Hans", "Jpan", ...). */
function scriptOf(lang: string): string | null {
  try {
    return new Intl.Locale(lang).maximize().script ?? null;
  } catch {
    return null;
  }
}

// Words of at most this many letters are short: abbreviations ("cap.",
// "pág.", "Vgl.", "S.", "ff."), articles, numerals.
const SHORT_WORD = 3;
// At most this many words are a few.
const FEW_WORDS = 8;

/**
 * A few words, at least half of them short: a reference line such as
 * "Véase cap. XII, pág. 45 y ss.". The identifier is sure of some language on
 * such a line, on the evidence of a handful of letters.
 */
function fewShortWords(text: string): boolean {
  const words = text.match(/\p{L}+/gu) ?? [];
  if (words.length === 0 || words.length > FEW_WORDS) return false;
  const short = words.filter((w) => Array.from(w).length <= SHORT_WORD).length;
  return short * 2 >= words.length;
}

/**
 * The characters of a Chinese, Japanese or Korean voice's own script in a
 * text (0 for other voices, and when the text has a mark of another of the
 * three languages: kana or Hangul for Chinese, Hangul for Japanese).
 */
function ownScriptUnits(script: string | null, han: number, kana: number, hangul: number): number {
  switch (script) {
    case 'Hans':
    case 'Hant':
      return kana === 0 && hangul === 0 ? han : 0;
    case 'Jpan':
      return hangul === 0 ? han + kana : 0;
    case 'Kore':
      return kana === 0 && hangul > 0 ? hangul + han : 0;
    default:
      return 0;
  }
}

function detectInner(raw: string, identify: Identifier, voiceLang: string | null): Detection {
  const text = identifiableText(raw);
  if (text === '') return { iso: null, certain: false, confidence: 0 };
  let han = 0,
    kana = 0,
    hangul = 0,
    cyr = 0,
    latin = 0,
    significant = 0,
    // Words of letters other than Han, kana and Hangul, each counted once.
    otherWords = 0,
    inWord = false;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    if (cp > 0x20 && !(cp >= 0x30 && cp <= 0x39)) significant++;
    let cjk = true;
    if (inRange(cp, 0x4e00, 0x9fff) || inRange(cp, 0x3400, 0x4dbf) || inRange(cp, 0x20000, 0x2a6df)) han++;
    else if (inRange(cp, 0x3040, 0x309f) || inRange(cp, 0x30a0, 0x30ff)) kana++;
    else if (inRange(cp, 0xac00, 0xd7af) || inRange(cp, 0x1100, 0x11ff)) hangul++;
    else {
      cjk = false;
      if (inRange(cp, 0x0400, 0x04ff)) cyr++;
      else if (inRange(cp, 0x41, 0x7a) || inRange(cp, 0xc0, 0x24f)) latin++;
    }
    const letter = !cjk && /\p{L}/u.test(ch);
    if (letter && !inWord) otherWords++;
    inWord = letter;
  }
  const sure = (iso: string): Detection => ({ iso, certain: true, confidence: 1 });
  const voiceScript = voiceLang ? scriptOf(voiceLang) : null;
  // A Chinese, Japanese or Korean voice's own script, counted as read: one
  // character a unit, against one unit for each word in other letters (a
  // quoted English title). Mostly in that script, the text is the voice's
  // language; Han characters alone fit a Japanese voice as well as a Chinese one.
  if (voiceLang && significant > 0) {
    const own = ownScriptUnits(voiceScript, han, kana, hangul);
    if (own > 0 && own > otherWords) return sure(voiceLang);
  }
  if (significant > 0) {
    if (hangul / significant > 0.2) return sure('ko');
    if (kana / significant > 0.1) return sure('ja');
    if (han / significant > 0.3 && kana === 0 && hangul === 0) return sure('zh');
    if (cyr / significant > 0.5) {
      const low = text.toLowerCase();
      const any = (chars: string[]) => chars.some((c) => low.includes(c));
      if (any(['ў'])) return sure('be');
      if (any(['ї', 'є', 'ґ'])) return sure('uk');
      if (any(['і'])) return sure('uk');
      if (any(['ы', 'э', 'ё'])) return sure('ru');
      if (any(['ќ', 'ѓ', 'ѕ'])) return sure('mk');
      if (any(['ј', 'љ', 'њ', 'ћ', 'ђ', 'џ'])) return sure('sr');
    }
  }
  // A few short words in the voice's own script are no evidence against it:
  // whatever the identifier makes of them, the voice's language is the guess.
  if (voiceLang && significant > 0 && fewShortWords(text)) {
    const script = latin / significant > 0.7 ? 'Latn' : cyr / significant > 0.5 ? 'Cyrl' : null;
    if (script && script === voiceScript) return { iso: voiceLang, certain: false, confidence: 0 };
  }
  const letters = (text.match(/\p{L}/gu) ?? []).length;
  let candidates: { lang: string; accuracy: number }[] = [];
  try {
    candidates = identify(text) ?? [];
  } catch (e) {
    console.warn('[TTS][lang-detect] identifier failed', e);
  }
  const best = candidates[0];
  if (best && best.lang) {
    const iso = best.lang === 'no' ? 'nb' : best.lang;
    const acc = best.accuracy;
    return { iso, certain: (letters >= 40 && acc >= 0.2) || acc >= 0.6, confidence: acc };
  }
  // Mostly Latin letters the identifier has nothing to say about (a heading
  // such as "Koniec" or "Fin"): English is only a guess, with no evidence
  // behind it, so it is neither certain nor confident.
  if (latin > 0 && significant > 0 && latin / significant > 0.7) return { iso: 'en', certain: false, confidence: 0 };
  return { iso: null, certain: false, confidence: 0 };
}

function engineVerdict(
  text: string,
  langs: Set<string> | null,
  engine: 'Ostrel' | 'Qwen3-TTS',
  ui: string,
  identify: Identifier,
): LangVerdict {
  const d = detectText(text, identify);
  if (!d.iso) return { language: 'en', supported: true, detectedName: langDisplayName('en', ui) };
  const name = langDisplayName(d.iso, ui);
  if (langs?.has(d.iso)) return { language: d.iso, supported: true, detectedName: name };
  if (d.certain)
    return { language: 'en', supported: false, detectedName: name, reason: 'engine_unsupported', voiceEngine: engine };
  return { language: 'en', supported: true, detectedName: name };
}

export function detectLanguage(
  text: string,
  voiceKey: string,
  uiLanguage = 'en',
  identify: Identifier = statisticalIdentifier,
): LangVerdict {
  const ui = uiLanguage || 'en';
  const isSystem = voiceKey.startsWith('system:');
  const voiceLang = isSystem ? systemVoiceLang(voiceKey) : kokoroVoiceLang(voiceKey);
  if (voiceLang && text.trim() !== '') {
    const d = detectText(text, identify, voiceLang);
    if (!d.iso) return { language: 'en', supported: false, detectedName: 'unknown' };
    // A guess without evidence never overrides the voice: the text goes out in the voice's own language.
    if (d.confidence === 0)
      return { language: voiceLang, supported: true, detectedName: langDisplayName(voiceLang, ui) };
    const name = langDisplayName(d.iso, ui);
    if (d.iso === voiceLang || !d.certain) return { language: d.iso, supported: true, detectedName: name };
    return {
      language: d.iso,
      supported: false,
      detectedName: name,
      reason: 'voice_mismatch',
      voiceEngine: isSystem ? 'System' : 'Kokoro',
      voiceName: isSystem ? voiceKey.slice(voiceKey.lastIndexOf(':') + 1) : voiceKey.slice('kokoro:'.length),
      voiceLang: langDisplayName(voiceLang, ui),
    };
  }
  if (voiceKey.startsWith('ostrel:')) return engineVerdict(text, engineLanguages('ostrel'), 'Ostrel', ui, identify);
  return engineVerdict(text, engineLanguages('qwen3'), 'Qwen3-TTS', ui, identify);
}
