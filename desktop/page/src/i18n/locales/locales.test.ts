// Every translated dictionary against the English one: the same keys, the same
// kind of value, the same inserted values, and no text left in English.
import { describe, expect, it } from 'vitest';
import en from '../en';
import { LOCALE_CODES, LOCALES, loadLocale } from '.';
import { DICTIONARY_LANGUAGES } from '../languages';
import { formatter } from '../format';

// Texts that stay as they are in every language: names, units and codes.
const SAME_EVERYWHERE = new Set([
  'welcome.appName',
  'voiceLibrary.kokoro',
  'voiceLibrary.ostrel',
  'voiceLibrary.native',
  'voiceLibrary.system',
  'modelManager.gpuNpu',
  'modelManager.models.kokoro-82M.memory',
  'modelManager.models.qwen3-tts-0.6b.memory',
  'modelManager.models.qwen3-tts-1.7b.memory',
  'modelManager.dictChineseSize',
  'modelManager.dictJapaneseSize',
  // Key names as most keyboards print them; a language that labels them its
  // own way (German "Strg", French "Maj") translates them.
  'settings.keys.ctrl',
  'settings.keys.shift',
]);

// Texts that are the same word in English and in one language (for example
// "OK", or a loanword that the language uses as it is), by language.
const SAME_IN: Record<string, string[]> = {};
SAME_IN.nl = [
  'sidebar.importKinds.script',
  'voiceLibrary.project',
  'voiceLibrary.inProject',
  'voiceDesign.avatarAlt',
  'voiceDesign.lumra.englishAccent',
  'voiceDesign.lumra.dialect',
  'settings.updates',
  'settings.website',
  'voiceOptions.volume',
  'modelManager.fieldModel',
  'modelManager.hardware',
  'modelManager.model',
  'nav.project',
  'step3.status',
  'step1.status',
  'step1.script',
];
SAME_IN.pt = [
  'sidebar.importKinds.script',
  'voiceLibrary.cloneBadge',
  'voiceDesign.avatarAlt',
  'voiceDesign.lumra.normal',
  'settings.zoom',
  'voiceOptions.volume',
  'modelManager.etcAbbr',
  'modelManager.hardware',
  'step1.script',
  'step1.normal',
];
SAME_IN.it = [
  'voiceLibrary.cloneBadge',
  'voiceDesign.speaker',
  'voiceDesign.avatarAlt',
  'settings.zoom',
  'voiceOptions.volume',
  'modelManager.hardware',
];
SAME_IN.es = [
  'voiceDesign.avatarAlt',
  'voiceDesign.lumra.normal',
  'settings.general',
  'settings.zoom',
  'modelManager.hardware',
  'step1.normal',
];
SAME_IN.de = [
  'sidebar.sortName',
  'scriptPanel.tags',
  'voiceLibrary.neutral',
  'voiceDesign.avatarAlt',
  'voiceDesign.lumra.normal',
  'settings.system',
  'settings.zoom',
  'settings.updates',
  'settings.website',
  'modelManager.hardware',
  'nav.design',
  'step3.status',
  'step1.name',
  'step1.status',
  'step1.normal',
];
SAME_IN.ru = [];
SAME_IN.zh = [];
SAME_IN.fr = [
  'sidebar.importKinds.script',
  'common.ok',
  'cell.pause',
  'toolbar.pause',
  'voiceClone.pause',
  'voiceLibrary.cloneBadge',
  'voiceDesign.avatarAlt',
  'voiceDesign.lumra.englishAccent',
  'voiceDesign.lumra.style',
  'voiceDesign.lumra.normal',
  'voiceDesign.lumra.auto',
  'settings.zoom',
  'voiceOptions.volume',
  'modelManager.fieldDescription',
  'modelManager.source',
  'step3.actions',
  'step3.pause',
  'step1.mode',
  'step1.script',
  'step1.normal',
];
SAME_IN['zh-Hant'] = [];
SAME_IN.ja = ['common.ok'];
SAME_IN.pl = ['modelManager.fieldModel', 'modelManager.model', 'step1.narrator'];
SAME_IN.ko = [];
SAME_IN.sv = [
  'voiceLibrary.neutral',
  'voiceDesign.lumra.englishAccent',
  'voiceDesign.lumra.normal',
  'settings.system',
  'settings.zoom',
  'settings.support',
  'nav.design',
  'step3.status',
  'step1.status',
];
SAME_IN.hi = [];
SAME_IN.da = [
  'cell.pause',
  'toolbar.pause',
  'scriptPanel.stop',
  'scriptPanel.tags',
  'voiceLibrary.neutral',
  'voiceDesign.lumra.englishAccent',
  'voiceDesign.lumra.normal',
  'voiceDesign.lumra.ageTeenager',
  'settings.system',
  'settings.zoom',
  'settings.download',
  'settings.support',
  'miniVoiceLibrary.stopPreview',
  'modelManager.fieldModel',
  'modelManager.hardware',
  'modelManager.model',
  'voiceClone.pause',
  'nav.design',
  'step3.status',
  'step3.pause',
  'step1.status',
  'step1.normal',
];
SAME_IN.th = [];
SAME_IN.nb = [
  'cell.pause',
  'toolbar.pause',
  'settings.system',
  'settings.zoom',
  'voiceClone.pause',
  'nav.design',
  'step3.status',
  'step3.pause',
  'step1.status',
];
SAME_IN.tr = [
  'voiceDesign.avatarAlt',
  'voiceDesign.lumra.normal',
  'modelManager.fieldModel',
  'modelManager.model',
  'step1.normal',
];
SAME_IN.id = [
  'voiceDesign.avatarAlt',
  'voiceOptions.volume',
  'modelManager.fieldModel',
  'modelManager.model',
  'step3.status',
  'step1.mode',
  'step1.status',
];

type Leaf = { path: string; value: unknown };

function leaves(o: Record<string, unknown>, prefix = ''): Leaf[] {
  const out: Leaf[] = [];
  for (const [k, v] of Object.entries(o)) {
    const path = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === 'object' && !Array.isArray(v)) out.push(...leaves(v as Record<string, unknown>, path));
    else out.push({ path, value: v });
  }
  return out;
}

// Each inserted value is a marker that cannot occur in a wording, a list of
// one marker, or a number, whichever the English text shows. The numbers have
// five digits, so that every language groups them its own way.
const MARKERS = ['⟦a⟧', '⟦b⟧', '⟦c⟧'];
const NUMBERS = [70315, 80426, 90537];
// The language whose number format a dictionary follows, where it is not its code.
const NUMBER_LOCALE: Record<string, string> = { pt: 'pt-PT' };

function call(fn: (...a: unknown[]) => unknown, args: unknown[]): string | undefined {
  try {
    const out = fn(...args);
    return typeof out === 'string' ? out : undefined;
  } catch {
    return undefined;
  }
}

/** A value shown in a text: as it is, or (a number) as the given language writes it. */
type Shown = (code: string) => string;

/** The arguments that make a function's English output show each inserted value, with how each shows. */
function insertedValues(fn: (...a: unknown[]) => unknown, arity: number): { args: unknown[]; shown: Shown[] } {
  const args: unknown[] = MARKERS.slice(0, arity);
  const shown: Shown[] = [];
  for (let i = 0; i < arity; i++) {
    const kinds: { value: unknown; text: Shown }[] = [
      { value: MARKERS[i], text: () => MARKERS[i] },
      { value: [MARKERS[i]], text: () => MARKERS[i] },
      { value: NUMBERS[i], text: (code) => formatter(NUMBER_LOCALE[code] ?? code).number(NUMBERS[i]) },
    ];
    for (const kind of kinds) {
      const tried = args.map((a, j) => (j === i ? kind.value : a));
      if (call(fn, tried)?.includes(kind.text('en'))) {
        args[i] = kind.value;
        shown.push(kind.text);
        break;
      }
    }
  }
  return { args, shown };
}

const englishLeaves = leaves(en as unknown as Record<string, unknown>);
await Promise.all(LOCALE_CODES.map(loadLocale));
const codes = Object.keys(LOCALES).sort();

it('holds a dictionary for every language but English, and no other', () => {
  expect(codes).toEqual(DICTIONARY_LANGUAGES.filter((c) => c !== 'en').sort());
});

describe.each(codes)('dictionary %s', (code) => {
  const dict = LOCALES[code] as Record<string, unknown>;
  // By dotted path; model ids such as "qwen3-tts-0.6b" hold dots themselves, so paths are never split.
  const own = new Map(leaves(dict).map((l) => [l.path, l.value]));

  it('has every English key except the one that stays English, and no other key', () => {
    const expected = englishLeaves.map((l) => l.path).filter((p) => p !== 'common.audioUnavailable');
    expect([...own.keys()].sort()).toEqual(expected.sort());
  });

  it('gives each key the kind of value English gives it, with the same inserted values', () => {
    for (const { path, value } of englishLeaves) {
      if (path === 'common.audioUnavailable') continue;
      const mine = own.get(path);
      if (typeof value === 'function') {
        expect(typeof mine, path).toBe('function');
        const fn = mine as (...a: unknown[]) => unknown;
        expect(fn.length, `${path}: number of values`).toBe(value.length);
        const english = insertedValues(value as (...a: unknown[]) => unknown, value.length);
        const out = call(fn, english.args);
        expect(out, `${path}: result`).toBeTypeOf('string');
        for (const shown of english.shown) expect(out, `${path} shows ${shown(code)}`).toContain(shown(code));
        // Singular and plural forms both produce text.
        for (const n of [0, 1, 2, 5, 21]) {
          if (english.args.length && typeof english.args[0] === 'number') {
            expect(call(fn, [n, ...english.args.slice(1)]), `${path}(${n})`).toBeTypeOf('string');
          }
        }
      } else if (Array.isArray(value)) {
        expect(Array.isArray(mine), path).toBe(true);
        const list = mine as Record<string, unknown>[];
        expect(list, path).toHaveLength(value.length);
        list.forEach((item, i) => expect(Object.keys(item), `${path}[${i}]`).toEqual(Object.keys(value[i])));
      } else {
        expect(typeof mine, path).toBe('string');
        expect((mine as string).trim(), path).not.toBe('');
      }
    }
  });

  it('leaves no text in English', () => {
    const same = new Set([...SAME_EVERYWHERE, ...(SAME_IN[code] ?? [])]);
    const left = englishLeaves
      .filter(({ path, value }) => typeof value === 'string' && /[A-Za-z]{3}/.test(value) && !same.has(path))
      .filter(({ path, value }) => own.get(path) === value)
      .map(({ path }) => path);
    expect(left).toEqual([]);
  });
});
