import { describe, expect, it } from 'vitest';
import en from '../i18n/en';
import {
  bothLabels,
  cloneCandidates,
  cloneEngines,
  cloneLanguage,
  cloneMessage,
  encodeWav,
  enginesLackingClone,
  partialValue,
  previewTexts,
  progressLabel,
} from './rules';
import type { Manifest } from '../bridge/types';
import { bytesToBase64 } from '../speech/audioEncoders';

const manifest: Manifest = {
  models: {
    'qwen3-tts-1.7b': {
      label: 'QWen3-TTS 1.7B',
      languages: ['zh', 'en', 'ja', 'ko', 'de', 'fr', 'ru', 'pt', 'es', 'it'],
      features: { clone: true },
    },
    'qwen3-tts-0.6b': { label: 'QWen3-TTS 0.6B', languages: ['zh', 'en'], features: { clone: true } },
    'kokoro-82M': { label: 'Kokoro', languages: ['en'], features: { clone: false } },
    ostrel: { label: 'Ostrel', languages: ['en', 'fr', 'de', 'nl', 'zh', 'hi', 'sv'], features: { clone: true } },
  },
};

describe('clone engines and language', () => {
  it('gives one entry per family in the map order, without system and non-cloning models', () => {
    const e = cloneEngines(
      { system: 'ok', 'kokoro-82M': 'ok', ostrel: 'ok', 'qwen3-tts-1.7b': 'ok', 'qwen3-tts-0.6b': 'ok' },
      manifest,
    );
    expect(e.map((x) => [x.param, x.label])).toEqual([
      ['ostrel', 'Ostrel'],
      ['qwen3', 'Qwen3'],
    ]);
    expect(cloneEngines({ system: 'ok', 'kokoro-82M': 'ok' }, manifest)).toEqual([]);
    expect(enginesLackingClone({ system: 'ok', 'kokoro-82M': 'ok' }, manifest, 'Linux')).toBe('Linux / Kokoro');
  });

  it('clones in the interface language when an engine speaks it, else in English', () => {
    const both = cloneEngines({ ostrel: 'ok', 'qwen3-tts-1.7b': 'ok' }, manifest);
    const cases: [string, string][] = [
      ['de', 'de'],
      ['zh-Hant', 'zh-Hant'],
      ['nb', 'en'], // not a clone language
      ['th', 'en'],
      ['pl', 'en'], // no running engine speaks it
      ['', 'en'],
    ];
    for (const [ui, want] of cases) expect(cloneLanguage(ui, both), ui).toBe(want);
    expect(cloneCandidates(both, 'de').map((c) => c.param)).toEqual(['ostrel', 'qwen3']);
    expect(cloneCandidates(both, 'nl').map((c) => c.param)).toEqual(['ostrel']);
    // The combined entry names the engines in the order they are cloned.
    expect(bothLabels(both)).toEqual(['Qwen3', 'Ostrel']);
  });
});

describe('recording', () => {
  it('writes a 44-byte header and clamped, truncated 16-bit samples', () => {
    const wav = encodeWav([new Float32Array([0, 1, -1]), new Float32Array([2, -2, 0.5, -0.5, NaN])]);
    const v = new DataView(wav.buffer);
    const text = (at: number, n: number) => String.fromCharCode(...wav.subarray(at, at + n));
    expect(text(0, 4)).toBe('RIFF');
    expect(v.getUint32(4, true)).toBe(36 + 16);
    expect(text(8, 8)).toBe('WAVEfmt ');
    expect([v.getUint32(16, true), v.getUint16(20, true), v.getUint16(22, true)]).toEqual([16, 1, 1]);
    expect([v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toEqual([
      24000, 48000, 2, 16,
    ]);
    expect(text(36, 4)).toBe('data');
    expect(v.getUint32(40, true)).toBe(16);
    const samples = Array.from({ length: 8 }, (_, i) => v.getInt16(44 + i * 2, true));
    expect(samples).toEqual([0, 32767, -32768, 32767, -32768, 16383, -16384, 0]);
  });

  it('encodes bytes as standard Base64', () => {
    expect(bytesToBase64(new Uint8Array([0, 255, 10, 62, 63]))).toBe('AP8KPj8=');
    const big = new Uint8Array(100000).fill(7);
    expect(atob(bytesToBase64(big)).length).toBe(100000);
  });
});

describe('texts', () => {
  it('maps codes to messages, then the error, then the default', () => {
    expect(cloneMessage(en, 'ERR_VRFY_TIMEOUT', 'x')).toBe('Verification timed out. Please try again.');
    expect(cloneMessage(en, 'ERR_CLONE_ENGINE', 'invalid clone engine')).toBe('invalid clone engine');
    expect(cloneMessage(en, undefined, '')).toBe('Voice verification failed. Please try again.');
  });

  it('reports partial clones with their reason', () => {
    expect(partialValue('ostrel', 'timeout')).toBe('ostrel:timeout');
    expect(partialValue('ostrel', '')).toBe('ostrel');
    expect(en.voiceClone.partialClone('Ostrel')).toBe(
      "Couldn't generate the Ostrel voice. A clone has been generated for the other engine.",
    );
    expect(en.voiceClone.similarityLabel(Math.round(0.834 * 100))).toBe(
      '83% match — name your voice and set an avatar',
    );
  });

  it('sends both preview sentences, English where the language has none', () => {
    expect(Object.keys(JSON.parse(previewTexts('de')))).toEqual(['qwen3', 'ostrel']);
    expect(JSON.parse(previewTexts('xx'))).toEqual({
      qwen3: 'The sun shines on the windowsill, a gentle breeze blows softly. Today is a beautiful day.',
      ostrel: 'Take a moment to listen to the sounds of nature. Tall trees sway gently in the wind.',
    });
    expect(progressLabel('qwen3')).toBe('Qwen3-TTS');
    expect(progressLabel('other')).toBe('other');
  });
});
