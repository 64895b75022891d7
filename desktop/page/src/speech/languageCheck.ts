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

// Languages written in more than one script today, in scripts their system
// voices read: the scripts beside the one Intl gives as likely.
const MORE_SCRIPTS: Record<string, string[]> = {
  sr: ['Latn'],
  bs: ['Cyrl'],
  uz: ['Cyrl'],
};

// A script subtag of a key's language part ("zh_latn_pinyin", "fa_latn"); the
// private-use codes Qaaa to Qabx name no script.
const SCRIPT_SUBTAG = /^(?!q[a-b][a-x])[a-z]{4}$/i;

/**
 * The scripts a voice writes, read from its whole key: its language's scripts,
 * a script its language part names ("system:fa_latn:Persian (Pinglish)"), and
 * Latin for a voice named as reading Latin letters as its own romanisation
 * ("latin as Pinyin", "latin as Jyutping"; not "latin as English").
 */
function voiceScripts(voiceKey: string, voiceLang: string): Set<string> {
  const out = new Set<string>();
  const main = scriptOf(voiceLang);
  if (main) out.add(main);
  for (const s of MORE_SCRIPTS[voiceLang] ?? []) out.add(s);
  if (voiceKey.startsWith('system:')) {
    const rest = voiceKey.slice('system:'.length);
    const colon = rest.indexOf(':');
    const tags = (colon >= 0 ? rest.slice(0, colon) : rest).split(/[_-]/).slice(1);
    // Subtags after a single letter ("x_west") are private, not scripts.
    const single = tags.findIndex((t) => t.length === 1);
    for (const t of single >= 0 ? tags.slice(0, single) : tags)
      if (SCRIPT_SUBTAG.test(t)) out.add(t.charAt(0).toUpperCase() + t.slice(1).toLowerCase());
    const name = colon >= 0 ? rest.slice(colon + 1) : '';
    if (/\blatin as (?!english\b)\p{L}/iu.test(name)) out.add('Latn');
  }
  return out;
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

/**
 * The name of a language in the interface language; for a code the browser has
 * no name for ("ber"), the identifier's English name; else the code itself.
 */
export function langDisplayName(code: string, uiLanguage = 'en'): string {
  let name: string | undefined;
  try {
    name = new Intl.DisplayNames([uiLanguage || 'en'], { type: 'language', fallback: 'none' }).of(code);
  } catch {
    name = undefined;
  }
  if (name && name !== code) return name;
  const ld = tinyld.get();
  if (ld && /^[a-z]{2,3}$/.test(code)) {
    const english = ld.langName(ld.toISO3(code));
    if (english) return english;
  }
  return code;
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
  const { iso, certain, confidence } = detectLogged(text, identify, voiceLang);
  return { iso, certain, confidence };
}

/** The detection with the identifier's shares, logged. */
function detectLogged(
  text: string,
  identify: Identifier,
  voiceLang: string | null,
  scripts: Set<string> | null = null,
): Inner {
  const result = detectInner(text, identify, voiceLang, scripts);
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
 * three languages: kana or Hangul for Chinese, Hangul for Japanese, kana for
 * Korean).
 */
function ownScriptUnits(script: string | null, han: number, kana: number, hangul: number): number {
  switch (script) {
    case 'Hans':
    case 'Hant':
      return kana === 0 && hangul === 0 ? han : 0;
    case 'Jpan':
      return hangul === 0 ? han + kana : 0;
    case 'Kore':
      // Han alone is Korean too (headings such as 第一章 or 大韓民國), as long as it is short.
      return kana === 0 && (hangul > 0 || han <= HANJA_HEADING) ? hangul + han : 0;
    default:
      return 0;
  }
}

// At most this many Han characters without Hangul are a heading a Korean voice reads.
const HANJA_HEADING = 8;

// Quotations inside Chinese and Japanese marks (《title》, 「…」, 『…』): a title
// in another language quoted in a sentence is no part of the sentence's own language.
const CJK_QUOTED = /《[^《》]*》|〈[^〈〉]*〉|「[^「」]*」|『[^『』]*』/gu;

// The languages that the statistical identifier tells apart ("no" read as "nb").
const IDENTIFIED = new Set(
  (
    'af am ber rn ja zh ko my th vi id km tl bn ta hi ur gu kn te fr en de es pt it nl ga la cs sr el mk sk ' +
    'da sv fi nb is hu ro bg be ru uk pl lt et lv hy tr he yi ar fa tt kk mn tk eo vo tlh'
  ).split(' '),
);

// Languages written so much alike that the identifier's choice between them is
// no evidence: none of them is refused on a voice of another.
const NEIGHBOURS: string[][] = [
  ['sr', 'hr', 'bs', 'sh', 'cnr'],
  ['sr', 'mk', 'bg'],
  ['cs', 'sk'],
  ['da', 'nb', 'nn', 'no'],
  ['id', 'ms'],
  ['nl', 'af'],
];

// For a language the identifier does not know: the languages it names for it instead.
const STAND_INS: Record<string, string[]> = {
  hr: ['sr', 'sl', 'cs', 'sk'],
  bs: ['sr', 'sl', 'cs', 'sk'],
  sh: ['sr', 'sl', 'cs', 'sk'],
  cnr: ['sr', 'sl', 'cs', 'sk'],
  sl: ['sr', 'hr', 'cs', 'sk'],
  ca: ['es', 'it', 'pt', 'fr', 'la', 'oc'],
  gl: ['es', 'pt'],
  oc: ['fr', 'ca', 'es', 'it'],
  ms: ['id'],
  nn: ['nb', 'da', 'sv'],
};

// Languages the identifier names for noise far more often than for real text
// (technical English as Klingon, Catalan as Berber): never refused.
const NOISE = new Set(['ber', 'eo', 'la', 'rn', 'tlh', 'vo']);

/** The languages that the rules cannot tell from `lang` (itself included). */
function sameAs(lang: string): Set<string> {
  const out = new Set([lang, ...(STAND_INS[lang] ?? [])]);
  for (const group of NEIGHBOURS) if (group.includes(lang)) for (const l of group) out.add(l);
  return out;
}

// The Cyrillic alphabets of the languages that system voices speak.
const RUSSIAN = 'абвгдеёжзийклмнопрстуфхцчшщъыьэюя';
const CYRILLIC_ALPHABETS: Record<string, string> = {
  ru: RUSSIAN,
  uk: 'абвгґдеєжзиіїйклмнопрстуфхцчшщьюя',
  be: 'абвгґдеёжзійклмнопрстуўфхцчшыьэюя',
  bg: 'абвгдежзийклмнопрстуфхцчшщъьюяѝ',
  mk: 'абвгдѓежзѕијклљмнњопрстќуфхцчџшѐѝ',
  sr: 'абвгдђежзијклљмнњопрстћуфхцчџш',
  kk: RUSSIAN + 'әғқңөұүһі',
  ky: RUSSIAN + 'ңөү',
  tt: RUSSIAN + 'әөүҗңһ',
  ba: RUSSIAN + 'ғҙҡңөҫүһә',
  mn: RUSSIAN + 'өү',
  cv: RUSSIAN + 'ӑӗҫӳ',
  bs: 'абвгдђежзијклљмнњопрстћуфхцчџш',
  uz: 'абвгдеёжзийклмнопрстуфхцчшъьэюяўқғҳ',
};

// Letters beyond A to Z that a Latin-script language writes; a short line
// with at least MARKED of them that the voice's language does not write is
// refused. English keeps the letters of its loanwords (café, naïve, façade).
const LATIN_LETTERS: Record<string, string> = {
  en: 'éèêëïöüàâçñô',
  pl: 'ąćęłńśźżó',
  cs: 'áčďéěíňóřšťúůýž',
  sk: 'áäčďéíĺľňóôŕšťúýž',
  hu: 'áéíóöőúüű',
  ro: 'ăâîșşțţ',
  tr: 'çğıöşüâî',
  de: 'äöüß',
  sv: 'åäöé',
  da: 'æøåé',
  nb: 'æøåéèêóòô',
  fi: 'äöå',
  is: 'áðéíóúýþæö',
  es: 'áéíñóúü',
  pt: 'áâãàçéêíóôõú',
  fr: 'àâæçéèêëîïôœùûüÿ',
  it: 'àèéìíîòóùú',
  ca: 'àçèéíïòóúü',
  vi: 'àáâãèéêìíòóôõùúýăđĩũơư' + 'ạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ',
  nl: 'éëïóöüè',
  hr: 'čćđšž',
  bs: 'čćđšž',
  sr: 'čćđšž',
  sl: 'čšž',
  lt: 'ąčęėįšųūž',
  lv: 'āčēģīķļņšūž',
  et: 'äõöüšž',
};
const MARKED = 2;

// Evidence needed to refuse: this many letters counted by the identifier, and
// the other language's share at least CLEAR and LEAD ahead of the voice's own.
const LONG_ENOUGH = 40;
const CLEAR = 0.5;
const LEAD = 0.3;

// Words that say nothing about the language: names of programs and formats in
// capitals or with capitals inside (GCC, SSL, CSTR, GVariant), options
// (--verbose), and tokens with digits or signs inside (C++, gcc-4.5.x,
// www.example.org, APT::Sandbox, a_b).
const TECHNICAL = /^(?:\p{Lu}{2,}s?|.*\p{Ll}\p{Lu}.*|-.*|.*[\d_@/\\+=<>#$%&*~^|].*|\S*\p{L}[.:]+\p{L}\S*)$/u;

// Words per piece of text the identifier judges alone: one word's odd letters
// then decide only that piece, not the paragraph.
const PIECE_WORDS = 5;

/**
 * The text's words for the identifier, cut into pieces of about PIECE_WORDS
 * words: without technical words, and without words in another script than
 * most of the text's letters (a program's name in a Russian sentence).
 */
function identificationPieces(raw: string): string[] {
  const all = raw
    .split(/\s+/)
    .filter((w) => !TECHNICAL.test(w.replace(/^[^\p{L}\d-]+|[^\p{L}\d]+$/gu, '')))
    .map((w) => identifiableText(w))
    .filter((w) => w !== '');
  const scripts = new Map<string, number>();
  const scriptOfWord = (w: string) => letterScript(w.match(/\p{L}/u)?.[0] ?? '');
  for (const w of all) scripts.set(scriptOfWord(w), (scripts.get(scriptOfWord(w)) ?? 0) + w.length);
  const main = [...scripts.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  const words = all.filter((w) => scriptOfWord(w) === main);
  const pieces: string[] = [];
  // Pieces of even length: no lone last word.
  const count = Math.ceil(words.length / PIECE_WORDS);
  for (let i = 0; i < count; i++)
    pieces.push(
      words.slice(Math.round((i * words.length) / count), Math.round(((i + 1) * words.length) / count)).join(' '),
    );
  return pieces;
}

interface Shares {
  /** Each language's share of the letters, 0 to 1, best first. */
  ranked: [string, number][];
  /** The letters that the pieces hold. */
  letters: number;
}

/**
 * The identifier's languages for a text: each piece's languages, relative to
 * its first, weighed by the piece's letters.
 */
export function identifierShares(raw: string, identify: Identifier): Shares {
  const sum = new Map<string, number>();
  let letters = 0;
  const ask = (piece: string): { lang: string; accuracy: number }[] => {
    try {
      return identify(piece) ?? [];
    } catch (e) {
      console.warn('[TTS][lang-detect] identifier failed', e);
      return [];
    }
  };
  const add = (piece: string, candidates: { lang: string; accuracy: number }[]) => {
    const n = (piece.match(/\p{L}/gu) ?? []).length;
    letters += n;
    // The identifier's accuracies are relative within a piece: its first language counts whole.
    const top = Math.max(0, ...candidates.map((c) => c.accuracy));
    if (top <= 0) return;

    for (const c of candidates) {
      if (!c.lang) continue;
      const lang = c.lang === 'no' ? 'nb' : c.lang;
      sum.set(lang, (sum.get(lang) ?? 0) + (n * Math.max(0, c.accuracy)) / top);
    }
  };
  for (const piece of identificationPieces(raw)) add(piece, ask(piece));
  const ranked = [...sum.entries()]
    .map(([l, v]): [string, number] => [l, letters > 0 ? v / letters : 0])
    .sort((a, b) => b[1] - a[1]);
  return { ranked, letters };
}

// Languages whose texts hardly ever go without one of these letters of theirs.
const MARKS: Record<string, string> = {
  pl: LATIN_LETTERS.pl,
  cs: LATIN_LETTERS.cs,
  sk: LATIN_LETTERS.sk,
  hu: LATIN_LETTERS.hu,
  et: LATIN_LETTERS.et,
  ro: LATIN_LETTERS.ro,
  tr: LATIN_LETTERS.tr,
  is: LATIN_LETTERS.is,
  lt: LATIN_LETTERS.lt,
  lv: LATIN_LETTERS.lv,
  vi: 'ăđơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ',
};

/**
 * Whether `lang` can be the language of a text (lowercased): its Cyrillic
 * alphabet writes every Cyrillic letter of it; it writes the letters beyond
 * A to Z that the voice's language has in it; and a long text in a language
 * that marks its words shows at least one of its letters.
 */
function writable(low: string, lang: string, voiceLang: string | null, letters: number): boolean {
  if (foreignCyrillic(low, lang) > 0) return false;
  const theirs = LATIN_LETTERS[lang];
  const ours = voiceLang ? LATIN_LETTERS[voiceLang] : undefined;
  const marks = MARKS[lang];
  let marked = false;
  for (const ch of low) {
    if (theirs && ours?.includes(ch) && !theirs.includes(ch)) return false;
    if (marks?.includes(ch)) marked = true;
  }
  return marked || !marks || letters < LONG_ENOUGH;
}

/** The shares without the languages that cannot write the text. */
function withoutUnwritable(shares: Shares, low: string, voiceLang: string | null): Shares {
  return { ...shares, ranked: shares.ranked.filter(([l]) => writable(low, l, voiceLang, shares.letters)) };
}

/** Letters of `lang` beyond A to Z in the text that `voiceLang` does not write. */
function markedLetters(text: string, lang: string, voiceLang: string | null): number {
  const theirs = LATIN_LETTERS[lang];
  if (!theirs) return 0;
  const ours = (voiceLang && LATIN_LETTERS[voiceLang]) || '';
  let n = 0;
  for (const ch of text.toLowerCase()) if (theirs.includes(ch) && !ours.includes(ch)) n++;
  return n;
}

/** Whether the evidence is sure: a long enough text, or a short line with MARKED letters of `lang` that `voiceLang` does not write. */
function enough(text: string, shares: Shares, lang: string, voiceLang: string | null): boolean {
  return shares.letters >= LONG_ENOUGH || markedLetters(text, lang, voiceLang) >= MARKED;
}

/**
 * The best language outside `own` when the evidence for it is sure: at least
 * CLEAR of the letters and LEAD ahead of the best of `own`, in a text with
 * enough evidence.
 */
function clearlyOther(
  text: string,
  shares: Shares,
  own: Set<string>,
  voiceLang: string | null,
): [string, number] | null {
  const other = shares.ranked.find(([l]) => !own.has(l));
  if (!other || NOISE.has(other[0])) return null;
  // Ahead of the voice's own languages, and of every language that can be told from it: one language, not noise.
  const same = sameAs(other[0]);
  const next = Math.max(
    shares.ranked.find(([l]) => own.has(l))?.[1] ?? 0,
    shares.ranked.find(([l]) => !own.has(l) && !same.has(l))?.[1] ?? 0,
  );
  if (other[1] < CLEAR || other[1] - next < LEAD) return null;
  return enough(text, shares, other[0], voiceLang) ? other : null;
}

/** Whether the identifier's first language is sure: clearly ahead of every language that can be told from it. */
function sureOfBest(text: string, shares: Shares): boolean {
  const [best] = shares.ranked;
  if (!best || best[1] < CLEAR) return false;
  const same = sameAs(best[0]);
  const next = shares.ranked.find(([l]) => !same.has(l))?.[1] ?? 0;
  return best[1] - next >= LEAD && enough(text, shares, best[0], null);
}

/** The Cyrillic letters of a text that a language's alphabet lacks (0 when its alphabet is not known). */
function foreignCyrillic(low: string, lang: string): number {
  const alphabet = CYRILLIC_ALPHABETS[lang];
  if (!alphabet) return 0;
  let n = 0;
  for (const ch of low) if (/\p{Script=Cyrillic}/u.test(ch) && /\p{L}/u.test(ch) && !alphabet.includes(ch)) n++;
  return n;
}

/** The language of a Cyrillic text by the letters only some alphabets have; null without such letters. */
function cyrillicByLetters(low: string): string | null {
  const any = (chars: string[]) => chars.some((c) => low.includes(c));
  if (any(['ә', 'ғ', 'қ', 'ң', 'ө', 'ұ', 'ү', 'һ'])) return 'kk';
  if (any(['ў'])) return 'be';
  if (any(['ї', 'є', 'ґ'])) return 'uk';
  if (any(['і'])) return 'uk';
  if (any(['ы', 'э', 'ё'])) return 'ru';
  if (any(['ќ', 'ѓ', 'ѕ'])) return 'mk';
  if (any(['ј', 'љ', 'њ', 'ћ', 'ђ', 'џ'])) return 'sr';
  return null;
}

/**
 * The language of a Cyrillic text that is not the voice's: among the other
 * alphabets that hold all its letters, the one the identifier ranks first,
 * else the letter rules' choice, else the first that fits.
 */
function cyrillicOther(low: string, voiceLang: string, shares: Shares): string | null {
  const fits = Object.keys(CYRILLIC_ALPHABETS).filter((l) => l !== voiceLang && foreignCyrillic(low, l) === 0);
  const ranked = shares.ranked.find(([l]) => fits.includes(l));
  return ranked?.[0] ?? cyrillicByLetters(low) ?? fits[0] ?? null;
}

// Scripts by their four-letter codes, as Intl's likely subtags name them.
const SCRIPTS: [string, RegExp][] = [
  ['Latn', /\p{Script=Latin}/u],
  ['Cyrl', /\p{Script=Cyrillic}/u],
  ['Han', /\p{Script=Han}/u],
  ['Kana', /\p{Script=Hiragana}|\p{Script=Katakana}/u],
  ['Hang', /\p{Script=Hangul}/u],
  ['Grek', /\p{Script=Greek}/u],
  ['Arab', /\p{Script=Arabic}/u],
  ['Hebr', /\p{Script=Hebrew}/u],
  ['Deva', /\p{Script=Devanagari}/u],
  ['Thai', /\p{Script=Thai}/u],
  ['Beng', /\p{Script=Bengali}/u],
  ['Guru', /\p{Script=Gurmukhi}/u],
  ['Gujr', /\p{Script=Gujarati}/u],
  ['Orya', /\p{Script=Oriya}/u],
  ['Taml', /\p{Script=Tamil}/u],
  ['Telu', /\p{Script=Telugu}/u],
  ['Knda', /\p{Script=Kannada}/u],
  ['Mlym', /\p{Script=Malayalam}/u],
  ['Sinh', /\p{Script=Sinhala}/u],
  ['Mymr', /\p{Script=Myanmar}/u],
  ['Khmr', /\p{Script=Khmer}/u],
  ['Laoo', /\p{Script=Lao}/u],
  ['Tibt', /\p{Script=Tibetan}/u],
  ['Geor', /\p{Script=Georgian}/u],
  ['Armn', /\p{Script=Armenian}/u],
  ['Ethi', /\p{Script=Ethiopic}/u],
  ['Cher', /\p{Script=Cherokee}/u],
  ['Mong', /\p{Script=Mongolian}/u],
  ['Thaa', /\p{Script=Thaana}/u],
];

/** The script group of a letter: Latn, Cyrl, Han, Kana, Hang or another script's code; "other" for the rest. */
function letterScript(ch: string): string {
  for (const [code, re] of SCRIPTS) if (re.test(ch)) return code;
  return 'other';
}

/** Whether letters of a script group belong to a voice script (Intl's "Latn", "Hans", "Jpan", "Kore", ...). */
function writesIn(voiceScript: string, group: string): boolean {
  switch (voiceScript) {
    case 'Hans':
    case 'Hant':
      return group === 'Han';
    case 'Jpan':
      return group === 'Han' || group === 'Kana';
    case 'Kore':
      return group === 'Han' || group === 'Hang';
    default:
      return group === voiceScript;
  }
}

// The voice scripts whose letters this check knows.
const KNOWN_SCRIPTS = new Set(['Hans', 'Hant', 'Jpan', 'Kore', ...SCRIPTS.map(([code]) => code)]);

/**
 * The share of a text's letters written in none of the voice's scripts (null
 * when the check knows none of them).
 */
function otherScriptShare(text: string, scripts: Set<string>): number | null {
  const known = [...scripts].filter((s) => KNOWN_SCRIPTS.has(s));
  if (known.length === 0) return null;
  let letters = 0,
    other = 0;
  for (const ch of text) {
    if (!/\p{L}/u.test(ch)) continue;
    letters++;
    const group = letterScript(ch);
    if (!known.some((s) => writesIn(s, group))) other++;
  }
  return letters > 0 ? other / letters : 0;
}

/** The script of most of a text's letters. */
function mainScript(text: string): string | null {
  const count = new Map<string, number>();
  for (const ch of text) if (/\p{L}/u.test(ch)) count.set(letterScript(ch), (count.get(letterScript(ch)) ?? 0) + 1);
  return [...count.entries()].sort((a, b) => b[1] - a[1])[0]?.[0] ?? null;
}

/** The language most written in a script group ("Geor" -> "ka"), for a text the identifier names nothing for. */
function scriptLanguage(group: string | null): string | null {
  if (!group || group === 'other') return null;
  const code = group === 'Han' ? 'Hani' : group;
  try {
    return new Intl.Locale(`und-${code}`).maximize().language ?? null;
  } catch {
    return null;
  }
}

/** Whether most of a text's letters are in the script Intl gives as the language's likely one. */
function inLikelyScript(lang: string, text: string): boolean {
  const likely = scriptOf(lang);
  const main = mainScript(text);
  return !likely || !main || writesIn(likely, main);
}

// For a language in a script other than its likely one: the languages the
// identifier names for it there (Serbian in Latin letters reads as Croatian).
const STAND_INS_IN_SCRIPT: Record<string, string> = { 'sr-Latn': 'hr' };

/**
 * The languages that the identifier cannot tell from `voiceLang` in the
 * script of most of a text's letters; null when the identifier does not know
 * the language in that script (Marathi, Albanian; Persian in Pinglish).
 */
function ownLanguages(voiceLang: string, text: string): Set<string> | null {
  if (inLikelyScript(voiceLang, text))
    return IDENTIFIED.has(voiceLang) || STAND_INS[voiceLang] ? sameAs(voiceLang) : null;
  const main = mainScript(text);
  const standIn = STAND_INS_IN_SCRIPT[`${voiceLang}-${main}`];
  return standIn ? new Set([...sameAs(voiceLang), ...sameAs(standIn)]) : null;
}

const sure = (iso: string): Detection => ({ iso, certain: true, confidence: 1 });

/** A detection; `shares` when the identifier, not the script, decided it. */
type Inner = Detection & { shares?: Shares };

function detectInner(
  raw: string,
  identify: Identifier,
  voiceLang: string | null,
  voiceKeyScripts: Set<string> | null = null,
): Inner {
  const text = identifiableText(raw);
  if (text === '') return { iso: null, certain: false, confidence: 0 };
  let han = 0,
    kana = 0,
    hangul = 0,
    cyr = 0,
    latin = 0,
    significant = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    if (cp > 0x20 && !(cp >= 0x30 && cp <= 0x39)) significant++;
    if (inRange(cp, 0x4e00, 0x9fff) || inRange(cp, 0x3400, 0x4dbf) || inRange(cp, 0x20000, 0x2a6df)) han++;
    else if (inRange(cp, 0x3040, 0x309f) || inRange(cp, 0x30a0, 0x30ff)) kana++;
    else if (inRange(cp, 0xac00, 0xd7af) || inRange(cp, 0x1100, 0x11ff)) hangul++;
    else if (inRange(cp, 0x0400, 0x04ff)) cyr++;
    else if (inRange(cp, 0x41, 0x7a) || inRange(cp, 0xc0, 0x24f)) latin++;
  }
  if (significant === 0) return { iso: null, certain: false, confidence: 0 };
  const voiceScript = voiceLang ? scriptOf(voiceLang) : null;
  const scripts = voiceLang ? (voiceKeyScripts ?? voiceScripts('', voiceLang)) : new Set<string>();
  // A Chinese, Japanese or Korean voice's own script, counted as read: one
  // character a unit, against one unit for each word in other letters (a
  // quoted English title). Mostly in that script, the text is the voice's
  // language; Han characters alone fit a Japanese voice as well as a Chinese one.
  if (voiceLang) {
    const own = ownScriptUnits(voiceScript, han, kana, hangul);
    if (own > 0) {
      const unquoted = identifiableText(raw.replace(CJK_QUOTED, ' '));
      const otherWords = (
        unquoted
          .replace(/[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu, ' ')
          .match(/\p{L}+/gu) ?? []
      ).length;
      let ownLeft = 0;
      for (const ch of unquoted)
        if (/[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u.test(ch)) ownLeft++;
      if (ownLeft > 0 && ownLeft > otherWords) return sure(voiceLang);
    }
  }
  if (hangul / significant > 0.2) return sure('ko');
  if (kana / significant > 0.1) return sure('ja');
  if (han / significant > 0.3 && kana === 0 && hangul === 0) return sure('zh');
  const low = text.toLowerCase();
  if (cyr / significant > 0.5) {
    if (!voiceLang) {
      const byLetters = cyrillicByLetters(low);
      if (byLetters) return sure(byLetters);
    } else if (CYRILLIC_ALPHABETS[voiceLang]) {
      // A letter the voice's alphabet does not have is sure; the rest is for the identifier.
      const foreign = foreignCyrillic(low, voiceLang);
      if (foreign > 0 && foreign * 100 >= cyr) {
        const other = cyrillicOther(low, voiceLang, identifierShares(raw, identify));
        if (other) return sure(other);
      }
    }
  }
  // A text written mostly in other scripts than the voice's is another language.
  if (voiceLang) {
    const share = otherScriptShare(text, scripts);
    if (share !== null && share > 0.5) {
      const shares = identifierShares(raw, identify);
      const named =
        (cyr / significant > 0.5
          ? cyrillicOther(low, voiceLang, shares)
          : (shares.ranked.find(([l]) => l !== voiceLang)?.[0] ?? null)) ?? scriptLanguage(mainScript(text));
      if (named && named !== voiceLang) return sure(named);
    }
  }
  // A few short words in the voice's own script are no evidence against it:
  // whatever the identifier makes of them, the voice's language is the guess.
  if (voiceLang && fewShortWords(text)) {
    const script = latin / significant > 0.7 ? 'Latn' : cyr / significant > 0.5 ? 'Cyrl' : null;
    if (script && scripts.has(script)) return { iso: voiceLang, certain: false, confidence: 0 };
  }
  // The identifier cannot be sure that a text is not in a language it does
  // not know: past the script, the text is the voice's language.
  const own = voiceLang ? ownLanguages(voiceLang, text) : null;
  if (voiceLang && !own) return { iso: voiceLang, certain: false, confidence: 0 };
  const shares = withoutUnwritable(identifierShares(raw, identify), low, voiceLang);
  const best = shares.ranked[0];
  if (best) {
    if (voiceLang && own) {
      const other = clearlyOther(text, shares, own, voiceLang);
      if (other) return { iso: other[0], certain: true, confidence: other[1] };
      // Not sure of another language: the voice's own unless clearly behind
      // the identifier's guess, which is then sent as an uncertain guess.
      const ownShare = shares.ranked.find(([l]) => own.has(l))?.[1] ?? 0;
      if (
        own.has(best[0]) ||
        best[1] - ownShare < LEAD ||
        !IDENTIFIED.has(voiceLang) ||
        !inLikelyScript(voiceLang, text)
      )
        return { iso: voiceLang, certain: false, confidence: Math.max(ownShare, best[1]) };
      return { iso: best[0], certain: false, confidence: best[1] };
    }
    return { iso: best[0], certain: sureOfBest(text, shares), confidence: best[1], shares };
  }
  // Letters the identifier has nothing to say about (a heading such as
  // "Koniec" or "Fin"): the voice's language, else for mostly Latin letters
  // English, is only a guess, with no evidence behind it, so it is neither
  // certain nor confident.
  if (voiceLang && /\p{L}/u.test(text)) return { iso: voiceLang, certain: false, confidence: 0 };
  if (latin > 0 && latin / significant > 0.7) return { iso: 'en', certain: false, confidence: 0 };
  return { iso: null, certain: false, confidence: 0 };
}

function engineVerdict(
  text: string,
  langs: Set<string> | null,
  engine: 'Ostrel' | 'Qwen3-TTS',
  ui: string,
  identify: Identifier,
): LangVerdict {
  const d = detectLogged(text, identify, null);
  if (!d.iso) return { language: 'en', supported: true, detectedName: langDisplayName('en', ui) };
  const name = langDisplayName(d.iso, ui);
  if (langs?.has(d.iso)) return { language: d.iso, supported: true, detectedName: name };
  // By the identifier, the text is refused only when its language is clearly ahead of every one the engine speaks.
  const refused = d.shares
    ? clearlyOther(identifiableText(text), d.shares, langs ?? new Set(), null) !== null
    : d.certain;
  if (refused)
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
    const d = detectLogged(text, identify, voiceLang, voiceScripts(voiceKey, voiceLang));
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
