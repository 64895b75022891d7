import { describe, expect, it } from 'vitest';
import en from '../i18n/en';
import { configStatus, durationText, estimateMinutes, selectionSize, taskStats, type TaskFacts } from './taskFacts';

const facts = (p: Partial<TaskFacts>): TaskFacts => ({
  mode: 'normal',
  hasVoice: false,
  totalCells: 0,
  totalChars: 0,
  generatedCells: 0,
  ...p,
});

describe('estimate', () => {
  it.each([
    ['12,345 characters at rtf 1 round up to 42 minutes', 10, 12_345, 1, 42],
    ['no cells estimate nothing whatever the characters', 0, 5_000, 3, 0],
    ['an exact minute stays', 1, 300, 1, 1],
    ['one character more starts another minute', 1, 301, 1, 2],
    ['the factor multiplies', 1, 300, 2.5, 3],
  ])('%s', (_n, cells, chars, rtf, want) => {
    expect(estimateMinutes(cells, chars, rtf)).toBe(want);
  });

  it.each([
    [0, '0 min'],
    [59, '59 min'],
    [60, '1 hr'],
    [61, '1 hr 1 min'],
    [1439, '23 hr 59 min'],
    [1440, '1 day'],
    [3000, '2 days 2 hr'],
    [2 * 1440 + 59, '2 days'],
  ])('%i minutes read %s', (m, want) => {
    expect(durationText(m, en.step2.durationUnits)).toBe(want);
  });

  it('adds the selected documents with facts only', () => {
    const f = { a: facts({ totalCells: 2, totalChars: 100 }), b: facts({ totalCells: 3, totalChars: 50 }) };
    expect(selectionSize(['a', 'b', 'missing'], f)).toEqual({ cells: 5, characters: 150 });
  });
});

describe('configuration status', () => {
  it.each([
    ['no facts', undefined, 'unconfigured'],
    ['every cell generated', facts({ totalCells: 3, generatedCells: 3 }), 'generated'],
    ['generated wins over a missing voice', facts({ totalCells: 1, generatedCells: 1, hasVoice: false }), 'generated'],
    ['an empty document with a voice', facts({ hasVoice: true }), 'configured'],
    ['partly generated with a voice', facts({ totalCells: 3, generatedCells: 1, hasVoice: true }), 'configured'],
    ['no voice', facts({ totalCells: 3 }), 'unconfigured'],
  ] as const)('%s', (_n, f, want) => {
    expect(configStatus(f)).toBe(want);
  });

  it('counts the listed documents by status and mode', () => {
    const f = {
      g: facts({ totalCells: 1, generatedCells: 1 }),
      c: facts({ mode: 'script', hasVoice: true, totalCells: 2 }),
      u: facts({ mode: 'script' }),
    };
    expect(taskStats(['g', 'c', 'u', 'nofacts'], f)).toEqual({
      total: 4,
      configured: 2,
      generated: 1,
      unconfigured: 2,
      script: { documents: 2, configured: 1, unconfigured: 1 },
      normal: { documents: 2, configured: 1, unconfigured: 1 },
    });
  });
});
