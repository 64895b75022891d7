import { describe, expect, it } from 'vitest';
import { countCellKeys, fallbackRoleKey, normalPreview, scriptPreview } from './copyPreview';
import type { TaskFacts } from './taskFacts';

const script = (roles: { name: string; voiceKey?: string }[]): TaskFacts => ({
  mode: 'script',
  roles,
  hasVoice: roles.some((r) => !!r.voiceKey),
  totalCells: 0,
  totalChars: 0,
  generatedCells: 0,
});

describe('script copy', () => {
  it('maps roles of the same name directly and the others to the most used key', () => {
    const src = script([
      { name: 'Alice', voiceKey: 'X' },
      { name: 'Bob', voiceKey: 'X' },
    ]);
    const dst = script([{ name: 'Alice' }, { name: 'Carol' }]);
    expect(scriptPreview(src, dst)).toEqual({
      mode: 'script',
      roles: [
        { role: 'Alice', voiceKey: 'X', kind: 'direct' },
        { role: 'Carol', voiceKey: 'X', kind: 'fallback' },
      ],
    });
  });

  it.each([
    ['most used key', [{ voiceKey: 'A' }, { voiceKey: 'B' }, { voiceKey: 'B' }], 'B'],
    ['the first to reach the top count on ties', [{ voiceKey: 'A' }, { voiceKey: 'B' }], 'A'],
    ['roles without keys are ignored', [{}, { voiceKey: 'C' }], 'C'],
    ['none', [{}], ''],
  ])('fallback: %s', (_n, roles, want) => {
    expect(fallbackRoleKey(roles)).toBe(want);
  });

  it('gives no preview when the source has no keyed roles', () => {
    expect(scriptPreview(script([{ name: 'Alice' }]), script([{ name: 'Alice' }]))).toBeNull();
  });
});

describe('normal copy', () => {
  it.each([
    ['the higher count', { A: 3, B: 5 }, 'B', 5],
    ['ten each: the first in the counts order', { A: 10, B: 10 }, 'A', 10],
    ['one key', { K: 1 }, 'K', 1],
  ])('%s', (_n, counts, key, count) => {
    expect(normalPreview(counts)).toMatchObject({ voiceKey: key, count });
  });

  it('no key gives no preview', () => {
    expect(normalPreview({})).toBeNull();
  });

  it('counts cells by first appearance, leaving voiceless cells out', () => {
    const cells = [
      { id: '1', text: 'a', status: 'idle', voiceParams: { voiceKey: 'B' } },
      { id: '2', text: 'b', status: 'idle' },
      { id: '3', text: 'c', status: 'idle', voiceParams: { voiceKey: 'A' } },
      { id: '4', text: 'd', status: 'idle', voiceParams: { voiceKey: 'A' } },
      { id: '5', text: 'e', status: 'idle', voiceParams: { voiceKey: 'B' } },
    ];
    const counts = countCellKeys(cells);
    expect(Object.keys(counts)).toEqual(['B', 'A']);
    expect(normalPreview(counts)).toMatchObject({ voiceKey: 'B', count: 2, distinctKeys: 2 });
  });
});
