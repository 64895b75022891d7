import { describe, expect, it } from 'vitest';
import {
  availableHere,
  downloadBytes,
  formatSize,
  installState,
  rowOrder,
  selectionWarnings,
  sizeText,
  speedSummary,
  speedWord,
  toggleSelection,
} from './catalogue';
import type { Manifest, ModelStatus } from '../bridge/types';

const file = (path: string, size: number, sha256: string) => ({ path, size, sha256 });
const manifest = {
  models: {
    'qwen3-tts-1.7b': {
      label: 'QWen3-TTS 1.7B',
      languages: ['zh', 'en'],
      tiers: {
        lite: { memoryRequired: '~4 GB', variantFiles: {} },
        standard: {
          memoryRequired: '~5 GB',
          variantFiles: {
            base: [file('tokenizer.json', 1000, 'aa'), file('talker', 2000, 'bb')],
            custom: [file('tokenizer.json', 1000, 'aa'), file('talker', 3000, 'cc')],
          },
        },
      },
    },
    ostrel: {
      label: 'Ostrel',
      languages: ['fr'],
      tiers: { standard: { variantFiles: { base: [file('a', 10, 'x1'), file('b', 0, '')] } } },
    },
  },
} as unknown as Manifest;

describe('model catalogue', () => {
  it('sizes count each distinct file once and print in 1024 units', () => {
    expect(downloadBytes(manifest, 'qwen3-tts-1.7b')).toBe(6000);
    const cases: [number, string][] = [
      [2683361, '3 MB'],
      [1048575, '1024 KB'],
      [6000, '6 KB'],
      [3 * 1024 ** 3, '3.00 GB'],
    ];
    for (const [n, text] of cases) expect(formatSize(n)).toBe(text);
    expect(sizeText(manifest, 'ostrel')).toBe('1.6G'); // a size unknown: the catalogue's disk text
    expect(sizeText(manifest, 'native')).toBe('0.0 G');
  });

  it('speed words only for the models whose speed depends on the machine', () => {
    const cases: [string, number | undefined, string | null][] = [
      ['ostrel', 0.99, 'fast'],
      ['ostrel', 1, 'slow'],
      ['qwen3-tts-0.6b', 3, 'slow'],
      ['qwen3-tts-0.6b', 3.01, 'verySlow'],
      ['kokoro-82M', 0.5, null],
      ['ostrel', undefined, null],
    ];
    for (const [id, r, w] of cases) expect(speedWord(id, r)).toBe(w);
    const t = { summaryOf: (id: string) => `S(${id})`, excellent: 'E', fast: 'F', slow: 'L', verySlow: 'V' };
    expect(speedSummary('qwen3-tts-1.7b', 0.5, t)).toBe('E F');
    expect(speedSummary('ostrel', 4, t)).toBe('S(ostrel) V');
    expect(speedSummary('kokoro-82M', 4, t)).toBe('S(kokoro-82M)');
  });

  it('install state from the standard tier, the applied set and the stored folder', () => {
    const st = (installed: boolean, downloadPath = ''): ModelStatus => ({
      modelId: 'm',
      label: 'm',
      installedTiers: { standard: installed },
      downloadPath,
      downloadMirror: '',
    });
    expect(installState('native', undefined, false, [])).toBe('installed');
    expect(installState('ostrel', st(true), true, ['ostrel'])).toBe('missing');
    expect(installState('ostrel', st(true), false, [])).toBe('installed');
    expect(installState('ostrel', st(false, '/dl'), false, [])).toBe('missing');
    expect(installState('ostrel', st(false), false, [])).toBe('not_downloaded');
  });

  it('one Qwen3 model at a time, native always kept', () => {
    expect(toggleSelection(['native', 'qwen3-tts-0.6b', 'ostrel'], 'qwen3-tts-1.7b')).toEqual([
      'native',
      'ostrel',
      'qwen3-tts-1.7b',
    ]);
    expect(toggleSelection(['native', 'ostrel'], 'ostrel')).toEqual(['native']);
    expect(toggleSelection(['native'], 'native')).toEqual(['native']);
  });

  it('warns about memory below 1.2 times the need and an unsupported language', () => {
    const t = { memory: (l: string) => `mem ${l}`, language: (l: string, g: string) => `lang ${l} ${g}` };
    expect(selectionWarnings(manifest, 'qwen3-tts-1.7b', '4.00 GB', 'en', t)).toEqual(['mem QWen3-TTS 1.7B']);
    expect(selectionWarnings(manifest, 'qwen3-tts-1.7b', '8.00 GB', 'en', t)).toEqual([]);
    // The interface language is named in itself.
    expect(selectionWarnings(manifest, 'ostrel', undefined, 'zh-Hant', t)).toEqual(['lang Ostrel 繁體中文']);
  });

  it('models whose engine the bundled server lacks run only where the server reports that engine usable', () => {
    const bundled = { system: 'ok' };
    const cases: [string, Record<string, string>, boolean][] = [
      ['native', {}, true],
      ['ostrel', {}, true],
      ['kokoro-82M', bundled, false],
      ['qwen3-tts-0.6b', bundled, false],
      ['qwen3-tts-1.7b', { system: 'ok', 'kokoro-82M': 'failed' }, false],
      // A server with the runtime (an outside one) says so in its engine map.
      ['qwen3-tts-0.6b', { 'qwen3-tts-1.7b': 'ok' }, true],
      ['kokoro-82M', { 'kokoro-82M': 'ok' }, true],
      ['kokoro-82M', { 'qwen3-tts-1.7b': 'ok' }, false],
    ];
    for (const [id, engines, here] of cases)
      expect([id, engines, availableHere(id, engines)]).toEqual([id, engines, here]);
  });

  it('rows: native, then the models that speak the language', () => {
    expect(rowOrder(manifest, 'fr').map((e) => e.id)).toEqual([
      'native',
      'kokoro-82M',
      'qwen3-tts-0.6b',
      'ostrel',
      'qwen3-tts-1.7b',
    ]);
  });
});
