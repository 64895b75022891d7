// The language check over real text that nobody wrote for it: paragraphs of the
// README and NEWS files that Debian packages ship (English), and sentences of the
// translation catalogues Debian installs (every interface language, and a few
// languages that share a script and much vocabulary with a neighbour). Each is
// checked for a system voice of its own language and for voices of other
// languages; the table gives, per language, the texts refused on their own voice
// and the mismatches let through.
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
import { detectLanguage, languageIdentifierReady } from './languageCheck';
import { stripMarkdown } from './spokenText';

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
    Latn: /\p{Script=Latin}/u,
    Cyrl: /\p{Script=Cyrillic}/u,
    Deva: /\p{Script=Devanagari}/u,
    Thai: /\p{Script=Thai}/u,
    Hans: /\p{Script=Han}/u,
    Hant: /\p{Script=Han}/u,
    Jpan: /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u,
    Kore: /[\p{Script=Hangul}\p{Script=Han}]/u,
  };
  const letters = Array.from(text).filter((c) => /\p{L}/u.test(c));
  const own = letters.filter((c) => (re[script] ?? re.Latn).test(c)).length;
  return own * 2 > letters.length;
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

function catalogueSentences(dirs: string[], lang: string): string[] {
  const perCatalogue: string[][] = [];
  for (const d of dirs) {
    const dir = path.join('/usr/share/locale', d, 'LC_MESSAGES');
    if (!fs.existsSync(dir)) continue;
    for (const f of fs.readdirSync(dir).sort()) {
      if (!f.endsWith('.mo')) continue;
      let po: string;
      try {
        po = execFileSync('msgunfmt', ['--no-wrap', path.join(dir, f)], {
          encoding: 'utf8',
          maxBuffer: 1 << 26,
          stdio: ['ignore', 'pipe', 'ignore'],
        });
      } catch {
        continue;
      }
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
  for (let i = 0; out.length < CAP; i++) {
    let any = false;
    for (const c of perCatalogue) {
      if (i < c.length && out.length < CAP) {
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

describe('language check over real text', async () => {
  await measure();
  const sample = englishParagraphs().slice(0, 50);
  await languageIdentifierReady();
  bench('detectLanguage of 50 English paragraphs on an English voice', () => {
    const quiet = console.log;
    console.log = () => {};
    for (const t of sample) detectLanguage(t, 'system:en_US:English (America)');
    console.log = quiet;
  });
});
