import { describe, expect, it } from 'vitest';
import { detect } from 'tinyld';
import { texts } from '../i18n';
import { DESIGN_EXAMPLES, FINE_TUNING_EXAMPLES, OSTREL_SPEECH_TEXT, QWEN_SPEECH_TEXT } from './examples';
import { formatDuration } from './exchange';
import type { Manifest } from '../bridge/types';
import {
  DEFAULT_ATTRIBUTES,
  OSTREL_LANGUAGES,
  QWEN_LANGUAGES,
  chooseDesignEngine,
  featureEngines,
  fineTuningBody,
  fineTuningPresets,
  modelsLacking,
  ostrelInstruction,
  ostrelSpeechText,
  ostrelSummary,
  ostrelTags,
  qwenDesignBody,
  qwenRequestLanguage,
  qwenStoredLanguage,
  type OstrelAttributes,
} from './rules';

const attrs = (p: Partial<OstrelAttributes>): OstrelAttributes => ({
  language: 'English',
  ...DEFAULT_ATTRIBUTES,
  ...p,
});

describe('Ostrel instruction', () => {
  it.each([
    [{ age: 'elderly', style: 'whisper', accent: 'british accent' }, 'female, elderly, whisper, british accent'],
    [{ language: 'German', accent: 'british accent', gender: 'male' }, 'male'],
    [{ language: 'Chinese', dialect: '四川话', pitch: 'low pitch' }, 'female, low pitch, 四川话'],
    [{ language: 'Chinese (Traditional)', dialect: '东北话', accent: 'british accent' }, 'female, 东北话'],
    [{ language: 'English', dialect: '四川话' }, 'female'],
  ] as [Partial<OstrelAttributes>, string][])('%j', (p, want) => {
    expect(ostrelInstruction(attrs(p))).toBe(want);
  });

  it('summarises and tags the same items', () => {
    const a = attrs({ age: 'elderly', style: 'whisper', accent: 'british accent', gender: 'male' });
    expect(ostrelSummary(a, texts('en'))).toBe('Male · Elderly · Whisper · British');
    expect(ostrelTags(a)).toEqual(['Male', 'elderly', 'whisper', 'british accent']);
  });
});

describe('Qwen3 languages', () => {
  it.each([
    ['Chinese (Traditional)', 'zh', 'zh-tw'],
    ['Chinese', 'zh', 'zh-cn'],
    ['Japanese', 'ja', 'ja'],
    ['Klingon', 'en', 'klingon'],
  ])('%s', (label, request, stored) => {
    expect(qwenRequestLanguage(label)).toBe(request);
    expect(qwenStoredLanguage(label)).toBe(stored);
  });
});

// The language a statistical identifier hears in a text: both Chinese scripts
// are "zh" and Norwegian Bokmål is "no" to it.
const heard = (code: string) => ({ 'zh-Hant': 'zh', nb: 'no' })[code] ?? code;

describe('speech texts and examples per language', () => {
  it.each(QWEN_LANGUAGES.map((l) => [l.label, l.code]))('%s: design and fine-tuning', (label, code) => {
    for (const table of [DESIGN_EXAMPLES, FINE_TUNING_EXAMPLES]) {
      const ex = table[label];
      expect(ex?.text).toBe(QWEN_SPEECH_TEXT[label]);
      expect(detect(ex!.text)).toBe(heard(code));
      expect(ex!.presets).toHaveLength(6);
      expect(new Set(ex!.presets.map((p) => p.label)).size).toBe(6);
      expect(detect(ex!.presets.map((p) => p.prompt).join(' '))).toBe(heard(code));
    }
  });

  it.each([...OSTREL_LANGUAGES.map((l) => [l.label, l.code]), ['Thai', 'th']])('%s: Ostrel', (label, code) => {
    expect(OSTREL_SPEECH_TEXT[label]).toBeDefined();
    expect(ostrelSpeechText(label)).toBe(OSTREL_SPEECH_TEXT[label]);
    expect(detect(ostrelSpeechText(label))).toBe(heard(code));
  });

  it('writes each Chinese label in its own script', () => {
    const all = (label: string) =>
      [DESIGN_EXAMPLES, FINE_TUNING_EXAMPLES]
        .flatMap((t) => [t[label]!.text, ...t[label]!.presets.flatMap((p) => [p.label, p.prompt])])
        .concat(OSTREL_SPEECH_TEXT[label]!)
        .join('');
    expect(all('Chinese')).not.toMatch(/[們聲語讓說這歡為點]/);
    expect(all('Chinese (Traditional)')).not.toMatch(/[们声语让说这欢为点]/);
  });

  it('falls back to English for a label without texts', () => {
    expect(ostrelSpeechText('Klingon')).toBe(OSTREL_SPEECH_TEXT.English);
    expect(qwenDesignBody('Klingon', 'x').text).toBe(QWEN_SPEECH_TEXT.English);
    expect(fineTuningPresets('nl')).toBe(FINE_TUNING_EXAMPLES.English!.presets);
  });
});

describe('request bodies', () => {
  it.each([
    ['Japanese', 'ja'],
    ['Chinese (Traditional)', 'zh'],
    ['German', 'de'],
    ['Klingon', 'en'],
  ])('a %s design reads that language', (label, language) => {
    const body = qwenDesignBody(label, 'A warm, calm voice');
    expect(body).toEqual({
      engine: 'qwen3',
      text: QWEN_SPEECH_TEXT[label] ?? QWEN_SPEECH_TEXT.English,
      instruct: 'A warm, calm voice',
      count: 3,
      language,
    });
    expect(Object.keys(body)).toEqual(['engine', 'text', 'instruct', 'count', 'language']);
  });

  it('fine-tuning lists the interface language and reads the voice language', () => {
    // A German interface with a Japanese voice.
    expect(fineTuningPresets('de')).toBe(FINE_TUNING_EXAMPLES.German!.presets);
    const body = fineTuningBody('Japanese', 'Etwas wärmer, bitte.', 'aiden');
    expect(body).toEqual({
      text: QWEN_SPEECH_TEXT.Japanese,
      instruct: 'Etwas wärmer, bitte.',
      count: 3,
      language: 'ja',
      speaker: 'aiden',
    });
    expect(Object.keys(body)).toEqual(['text', 'instruct', 'count', 'language', 'speaker']);
    expect(fineTuningBody('Chinese (Traditional)', 'x', null)).toEqual({
      text: QWEN_SPEECH_TEXT['Chinese (Traditional)'],
      instruct: 'x',
      count: 3,
      language: 'zh',
    });
  });
});

describe('design engines', () => {
  const manifest: Manifest = {
    models: {
      'qwen3-tts-0.6b': {
        label: 'QWen3-TTS 0.6B',
        languages: ['en', 'zh'],
        features: { design: false, fine_tuning: true },
      },
      'qwen3-tts-1.7b': { label: 'QWen3-TTS 1.7B', languages: ['en', 'zh'], features: { design: true } },
      ostrel: { label: 'Ostrel', languages: ['en', 'de'], features: { design: true, fine_tuning: false } },
    },
  };
  it('keeps map order and skips system and models without the feature', () => {
    const engines = { system: 'ok', ostrel: 'ok', 'qwen3-tts-0.6b': 'ok', 'qwen3-tts-1.7b': 'ok' };
    expect(featureEngines(engines, manifest, 'design')).toEqual(['ostrel', 'qwen3-tts-1.7b']);
    expect(chooseDesignEngine(['ostrel', 'qwen3-tts-1.7b'], null, manifest, 'en')).toBe('qwen3-tts-1.7b');
    expect(chooseDesignEngine(['ostrel', 'qwen3-tts-1.7b'], null, manifest, 'de')).toBe('ostrel');
    expect(chooseDesignEngine(['ostrel', 'qwen3-tts-1.7b'], 'ostrel', manifest, 'en')).toBe('ostrel');
    expect(chooseDesignEngine([], 'ostrel', manifest, 'en')).toBeNull();
    expect(modelsLacking({ system: 'ok', ostrel: 'ok' }, manifest, 'fine_tuning', 'Linux')).toBe('Linux / Ostrel');
  });
});

it('formats candidate durations', () => {
  expect(formatDuration(7.2)).toBe('0:07');
  expect(formatDuration(12.5)).toBe('0:13');
  expect(formatDuration(0)).toBe('--:--');
  expect(formatDuration(-1)).toBe('--:--');
});
