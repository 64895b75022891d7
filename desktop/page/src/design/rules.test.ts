import { describe, expect, it } from 'vitest';
import { texts } from '../i18n';
import { formatDuration } from './exchange';
import type { Manifest } from '../bridge/types';
import {
  DEFAULT_ATTRIBUTES,
  chooseDesignEngine,
  featureEngines,
  modelsLacking,
  ostrelInstruction,
  ostrelSummary,
  ostrelTags,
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
