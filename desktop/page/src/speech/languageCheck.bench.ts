// The language check over real text that nobody wrote for it: paragraphs of the
// README and NEWS files that Debian packages ship (English), and sentences of the
// translation catalogues Debian installs (every interface language, and a few
// languages that share a script and much vocabulary with a neighbour). Each is
// checked for a system voice of its own language and for voices of other
// languages; the table gives, per language, the texts refused on their own voice
// and the mismatches let through. A second table goes over every system voice
// the speech server offers (its list as its tests check it): the catalogue
// sentences of the voice's language, with the sentences the unit tests hold
// for it (written where the system has none), on the voice itself and on a
// few clearly wrong voices: one of each other script, and English or Russian.
//
//   cd desktop/page && npx vitest bench --run src/speech/languageCheck.bench.ts
//
// Needs msgunfmt (gettext). DOC_EXTRA=<file>[:<file>...] adds documents (such as
// festival's README.md) to the English paragraphs; BENCH_SAMPLES caps the
// samples per language (default 200).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { bench, describe } from 'vitest';
import { detectLanguage, languageIdentifierReady, systemVoiceLang } from './languageCheck';
import { stripMarkdown } from './spokenText';
import { catalogueVoices, keyLanguagePart, sentenceKeysOf, voiceSentences } from '../testing/voiceCatalogue';

const CAP = Number(process.env.BENCH_SAMPLES || 200);

// Language, its catalogue folders under /usr/share/locale, and the system voice key.
const LANGUAGES: [string, string[], string][] = [
  ['en', [], 'system:en_US:English (America)'],
  ['fr', ['fr'], 'system:fr_FR:French (France)'],
  ['de', ['de'], 'system:de:German'],
  ['pt', ['pt_BR', 'pt'], 'system:pt_BR:Portuguese (Brazil)'],
  ['es', ['es'], 'system:es:Spanish (Spain)'],
  ['it', ['it'], 'system:it:Italian'],
  ['nl', ['nl'], 'system:nl:Dutch'],
  ['ru', ['ru'], 'system:ru:Russian'],
  ['zh', ['zh_CN'], 'system:zh:Chinese (Mandarin)'],
  ['zh-Hant', ['zh_TW', 'zh_HK'], 'system:zh:Chinese (Mandarin)'],
  ['ja', ['ja'], 'system:ja:Japanese'],
  ['ko', ['ko'], 'system:ko:Korean'],
  ['hi', ['hi'], 'system:hi:Hindi'],
  ['pl', ['pl'], 'system:pl:Polish'],
  ['sv', ['sv'], 'system:sv:Swedish'],
  ['da', ['da'], 'system:da:Danish'],
  ['nb', ['nb', 'nb_NO', 'no'], 'system:nb:Norwegian Bokmål'],
  ['tr', ['tr'], 'system:tr:Turkish'],
  ['id', ['id'], 'system:id:Indonesian'],
  ['th', ['th'], 'system:th:Thai'],
  ['uk', ['uk'], 'system:uk:Ukrainian'],
  ['be', ['be'], 'system:be:Belarusian'],
  ['kk', ['kk'], 'system:kk:Kazakh'],
  ['mk', ['mk'], 'system:mk:Macedonian'],
  ['sr', ['sr'], 'system:sr:Serbian'],
  ['hr', ['hr'], 'system:hr:Croatian'],
  ['bs', ['bs'], 'system:bs:Bosnian'],
  ['ca', ['ca'], 'system:ca:Catalan'],
];

function readText(file: string): string {
  try {
    const raw = fs.readFileSync(file);
    return (file.endsWith('.gz') ? zlib.gunzipSync(raw) : raw).toString('utf8');
  } catch {
    return '';
  }
}

// Paragraphs of prose: 40 letters and 8 words without capitals or more.
function prose(p: string): boolean {
  const letters = (p.match(/\p{L}/gu) ?? []).length;
  const lower = (p.match(/[\p{L}\p{M}]+/gu) ?? []).filter((w) => !/\p{Lu}/u.test(w)).length;
  return letters >= 40 && lower >= 8;
}

// Whether most letters of a text are in the script of its language (no untranslated English).
function inOwnScript(text: string, lang: string): boolean {
  const script = new Intl.Locale(lang).maximize().script ?? 'Latn';
  const re: Record<string, RegExp> = {
    Hans: /\p{Script=Han}/u,
    Hant: /\p{Script=Han}/u,
    Jpan: /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u,
    Kore: /[\p{Script=Hangul}\p{Script=Han}]/u,
  };
  let own: RegExp;
  try {
    own = re[script] ?? new RegExp(`\\p{Script=${script}}`, 'u');
  } catch {
    own = /\p{Script=Latin}/u;
  }
  const letters = Array.from(text).filter((c) => /\p{L}/u.test(c));
  return letters.filter((c) => own.test(c)).length * 2 > letters.length;
}

function englishParagraphs(): string[] {
  const root = '/usr/share/doc';
  const files: string[] = [];
  for (const dir of fs.readdirSync(root).sort()) {
    let names: string[];
    try {
      names = fs.readdirSync(path.join(root, dir)).sort();
    } catch {
      continue;
    }
    for (const n of names) if (/^(README|NEWS)/i.test(n)) files.push(path.join(root, dir, n));
  }
  const extra = (process.env.DOC_EXTRA ?? '').split(':').filter((f) => f !== '');
  const out: string[] = [];
  for (const f of [...extra, ...files]) {
    for (const p of readText(f).split(/\n\s*\n/)) {
      const para = p.replace(/\s+/g, ' ').trim();
      // Only the Latin alphabet of English: no stray other-language paragraph.
      if (prose(para) && !/[^\p{Script=Latin}\P{L}]|[À-ɏ]/u.test(para)) out.push(para);
    }
    if (out.length >= CAP * 3) break;
  }
  return out.slice(0, CAP * 3);
}

const unpackedCatalogues = new Map<string, string | null>();

// A catalogue as text, read once.
function unpacked(file: string): string | null {
  if (!unpackedCatalogues.has(file)) {
    let po: string | null;
    try {
      po = execFileSync('msgunfmt', ['--no-wrap', file], {
        encoding: 'utf8',
        maxBuffer: 1 << 26,
        stdio: ['ignore', 'pipe', 'ignore'],
      });
    } catch {
      po = null;
    }
    unpackedCatalogues.set(file, po);
  }
  return unpackedCatalogues.get(file)!;
}

function catalogueSentences(dirs: string[], lang: string, cap = CAP): string[] {
  const perCatalogue: string[][] = [];
  for (const d of dirs) {
    const dir = path.join('/usr/share/locale', d, 'LC_MESSAGES');
    if (!fs.existsSync(dir)) continue;
    for (const f of fs.readdirSync(dir).sort()) {
      if (!f.endsWith('.mo')) continue;
      const po = unpacked(path.join(dir, f));
      if (po === null) continue;
      const got: string[] = [];
      for (const m of po.matchAll(/^msgstr(?:\[0\])? "(.*)"$/gm)) {
        const s = m[1]
          .replace(/\\n|\\t/g, ' ')
          .replace(/\\"/g, '"')
          .replace(/<[^>]*>/g, ' ')
          .replace(/%(\d+\$|\(\w+\))?[-#0 +']*\d*(\.\d+)?[a-zA-Z]|\{\w*\}|\$\{?\w+\}?|\\[a-z]/g, ' ')
          .replace(/[_&](?=\p{L})/gu, '')
          .replace(/\s+/g, ' ')
          .trim();
        const cjk = /^(zh|ja|ko|th)/.test(lang);
        const long = cjk ? Array.from(s.replace(/[\s\p{P}\p{S}\d]/gu, '')).length >= 12 : prose(s);
        if (long && inOwnScript(s, lang)) got.push(s);
      }
      if (got.length > 0) perCatalogue.push(got);
    }
  }
  // Round robin over the catalogues, so that no one program's style dominates.
  const out: string[] = [];
  for (let i = 0; out.length < cap; i++) {
    let any = false;
    for (const c of perCatalogue) {
      if (i < c.length && out.length < cap) {
        out.push(c[i]);
        any = true;
      }
    }
    if (!any) break;
  }
  return out;
}

async function measure(): Promise<void> {
  await languageIdentifierReady();
  const quiet = console.log;
  console.log = () => {};
  const rows: string[] = [];
  const through: Record<string, number> = {};
  const samples = new Map<string, string[]>();
  for (const [lang, dirs] of LANGUAGES)
    samples.set(lang, lang === 'en' ? englishParagraphs() : catalogueSentences(dirs, lang));
  const refusedExamples: string[] = [];
  for (const [lang, , voice] of LANGUAGES) {
    const texts = samples.get(lang)!;
    let refused = 0,
      others = 0,
      passed = 0;
    const as: Record<string, number> = {};
    for (const t of texts) {
      const v = detectLanguage(stripMarkdown(t), voice);
      if (!v.supported) {
        refused++;
        as[v.detectedName] = (as[v.detectedName] ?? 0) + 1;
        if (refusedExamples.length < 400) refusedExamples.push(`${lang} as ${v.detectedName}: ${t.slice(0, 160)}`);
      }
      for (const [other, , otherVoice] of LANGUAGES) {
        if (otherVoice === voice || other === 'zh-Hant' || other === 'zh') continue;
        others++;
        if (detectLanguage(stripMarkdown(t), otherVoice).supported) {
          passed++;
          through[`${lang} on ${other}`] = (through[`${lang} on ${other}`] ?? 0) + 1;
        }
      }
    }
    const top = Object.entries(as)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 4)
      .map(([n, c]) => `${n} ${c}`)
      .join(', ');
    rows.push(
      `| ${lang} | ${texts.length} | ${refused} (${((100 * refused) / Math.max(1, texts.length)).toFixed(1)} %) | ${top} | ${passed} / ${others} |`,
    );
  }
  console.log = quiet;
  const pairs = Object.entries(through)
    .sort((a, b) => b[1] - a[1])
    .slice(0, 25)
    .map(([k, c]) => `${k} ${c}`)
    .join('; ');
  const out = [
    '| language | texts | refused on its own voice | refused as | mismatches let through (text x other voices) |',
    '|---|---|---|---|---|',
    ...rows,
    '',
    `Most mismatches let through: ${pairs}`,
  ].join('\n');
  console.log(out);
  if (process.env.BENCH_REFUSED) fs.writeFileSync(process.env.BENCH_REFUSED, refusedExamples.join('\n') + '\n');
}

// The locale a catalogue folder is written in: "sr@latin" is sr-Latn.
function folderLocale(folder: string): string {
  const [base, modifier] = folder.split('@');
  const script = { latin: 'Latn', Latn: 'Latn', iqtelif: 'Latn', cyrillic: 'Cyrl', ije: 'Cyrl' }[modifier ?? ''];
  const lang = base.replace(/_/g, '-');
  return script ? `${lang.split('-')[0]}-${script}` : lang;
}

// The catalogue sentences of a language, up to `cap` from each of its folders ("sr", "sr@latin"), each in its own script.
function languageSentences(lang: string, cap: number): string[] {
  const out: string[] = [];
  for (const folder of fs.readdirSync('/usr/share/locale').sort()) {
    if (folder.split(/[_@]/)[0] !== lang) continue;
    let locale: string;
    try {
      locale = new Intl.Locale(folderLocale(folder)).toString();
    } catch {
      continue;
    }
    out.push(...catalogueSentences([folder], locale, cap));
  }
  return [...new Set(out)];
}

async function measureVoices(): Promise<void> {
  await languageIdentifierReady();
  const quiet = console.log;
  console.log = () => {};
  const voices = catalogueVoices();
  const corpus = voiceSentences();
  const scriptOfText = (t: string): string => {
    const count = new Map<string, number>();
    for (const ch of t)
      for (const s of ['Latn', 'Cyrl', 'Arab', 'Hebr', 'Deva', 'Beng', 'Grek', 'Geor', 'Thai', 'Hani', 'Hang', 'Kana'])
        if (new RegExp(`\\p{Script=${s}}`, 'u').test(ch)) count.set(s, (count.get(s) ?? 0) + 1);
    return [...count.entries()].sort((a, b) => b[1] - a[1])[0]?.[0] ?? '';
  };
  // A voice of each script, from the catalogue by its language.
  const byLang = (lang: string) =>
    voices.find((v) => keyLanguagePart(v.voice_key) === lang || keyLanguagePart(v.voice_key).startsWith(`${lang}_`))
      ?.voice_key;
  const SCRIPT_VOICES: [string, string][] = (
    [
      ['Latn', 'en'],
      ['Cyrl', 'ru'],
      ['Arab', 'ar'],
      ['Hebr', 'he'],
      ['Deva', 'hi'],
      ['Beng', 'bn'],
      ['Grek', 'el'],
      ['Geor', 'ka'],
      ['Thai', 'th'],
      ['Hani', 'zh'],
    ] as const
  )
    .map(([s, l]): [string, string] => [s, byLang(l) ?? ''])
    .filter(([, v]) => v !== '');
  const cache = new Map<string, string[]>();
  const rows: string[] = [];
  let ownTotal = 0,
    ownRefused = 0,
    otherScriptTotal = 0,
    otherScriptThrough = 0;
  for (const v of voices) {
    const lang = systemVoiceLang(v.voice_key) ?? '';
    if (!cache.has(lang)) cache.set(lang, languageSentences(lang, CAP));
    const written = sentenceKeysOf(v.voice_key, corpus).flatMap((k) => corpus[k]);
    const texts = [...new Set([...written, ...cache.get(lang)!])];
    let refused = 0,
      scriptWrong = 0,
      scriptThrough = 0,
      sameWrong = 0,
      sameThrough = 0;
    const as: Record<string, number> = {};
    for (const t of texts) {
      const verdict = detectLanguage(stripMarkdown(t), v.voice_key);
      if (!verdict.supported) {
        refused++;
        as[verdict.detectedName] = (as[verdict.detectedName] ?? 0) + 1;
      }
      const script = scriptOfText(t);
      for (const [s, key] of SCRIPT_VOICES) {
        if (s === script) continue;
        scriptWrong++;
        if (detectLanguage(stripMarkdown(t), key).supported) scriptThrough++;
      }
      // Another language of the same script: English for Latin text, Russian for Cyrillic.
      const same =
        script === 'Latn' && lang !== 'en' ? byLang('en') : script === 'Cyrl' && lang !== 'ru' ? byLang('ru') : null;
      if (same) {
        sameWrong++;
        if (detectLanguage(stripMarkdown(t), same).supported) sameThrough++;
      }
    }
    ownTotal += texts.length;
    ownRefused += refused;
    otherScriptTotal += scriptWrong;
    otherScriptThrough += scriptThrough;
    const top = Object.entries(as)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 3)
      .map(([n, c]) => `${n} ${c}`)
      .join(', ');
    rows.push(
      `| ${v.voice_key} | ${texts.length} | ${refused}${top ? ` (${top})` : ''} | ${scriptThrough} / ${scriptWrong} | ${sameWrong ? `${sameThrough} / ${sameWrong}` : '-'} |`,
    );
  }
  console.log = quiet;
  console.log(
    [
      '| voice | texts | refused on its own voice | let through on voices of other scripts | let through on English or Russian |',
      '|---|---|---|---|---|',
      ...rows,
      '',
      `Refused on their own voice: ${ownRefused} of ${ownTotal}; let through on voices of other scripts: ${otherScriptThrough} of ${otherScriptTotal}`,
    ].join('\n'),
  );
}

describe('language check over real text', async () => {
  await measure();
  await measureVoices();
  const sample = englishParagraphs().slice(0, 50);
  await languageIdentifierReady();
  bench('detectLanguage of 50 English paragraphs on an English voice', () => {
    const quiet = console.log;
    console.log = () => {};
    for (const t of sample) detectLanguage(t, 'system:en_US:English (America)');
    console.log = quiet;
  });
});
