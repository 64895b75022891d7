import { beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../bridge/call';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { loadMissingFacts, putOpenFacts, reloadFacts, resetFacts, useTaskFacts } from './factsCache';
import type { TaskFacts } from './taskFacts';

function facts(name: string, generated: number): TaskFacts {
  return { fileName: name, mode: 'normal', hasVoice: true, totalCells: 2, totalChars: 20, generatedCells: generated };
}

/** The back end's answers per document; a document that is not there fails. */
function metaBridge(docs: Record<string, TaskFacts>, hold?: Promise<void>) {
  return new FakeBridge({
    GetFileTaskMeta: async (name: unknown) => {
      if (hold) await hold;
      const f = docs[String(name)];
      if (!f) throw new Error('no project open');
      return f;
    },
  });
}

const known = () => Object.keys(useTaskFacts.getState().facts).sort();

beforeEach(() => resetFacts());

describe('the task facts cache', () => {
  it.each([
    ['first called while nothing was listed', [[]]],
    [
      'first called while every listed document was known',
      [
        ['a.txt', 'b.txt'],
        ['a.txt', 'b.txt'],
      ],
    ],
  ])('%s, then asks for documents listed later', async (_name, earlier) => {
    const docs = { 'a.txt': facts('a.txt', 2), 'b.txt': facts('b.txt', 2), 'c.txt': facts('c.txt', 0) };
    setBridge(metaBridge(docs));
    for (const files of earlier) await loadMissingFacts(files, null);
    await loadMissingFacts(['a.txt', 'b.txt', 'c.txt'], null);
    expect(known()).toEqual(['a.txt', 'b.txt', 'c.txt']);
  });

  it('knows every document of a project closed and opened again, the open one from the editor', async () => {
    // As the task page calls it: no project at start, a project whose document b is
    // open in the editor, the project closed, then opened again with nothing open.
    const b = metaBridge({ 'a.txt': facts('a.txt', 2), 'b.txt': facts('b.txt', 2) });
    setBridge(b);
    await loadMissingFacts([], null);
    resetFacts();
    putOpenFacts({ ...facts('b.txt', 0), fileName: 'b.txt' });
    await loadMissingFacts(['a.txt', 'b.txt'], 'b.txt');
    resetFacts();
    await loadMissingFacts([], null);
    resetFacts();
    await loadMissingFacts(['a.txt', 'b.txt'], null);
    expect(b.calls.map((c) => c.args[0])).toEqual(['a.txt', 'a.txt', 'b.txt']);
    expect(Object.values(useTaskFacts.getState().facts).map((f) => f.generatedCells)).toEqual([2, 2]);
  });

  it.each([
    ['an answer', { 'a.txt': facts('a.txt', 0) }],
    ['a failure', {}],
  ])('drops %s that arrives after a reset, and asks again', async (_name, before) => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    setBridge(metaBridge(before, held));
    const old = loadMissingFacts(['a.txt'], null);
    await flush();
    resetFacts();
    const b = metaBridge({ 'a.txt': facts('a.txt', 2) });
    setBridge(b);
    const now = loadMissingFacts(['a.txt'], null);
    release();
    await Promise.all([old, now]);
    await flush();
    expect(b.count('GetFileTaskMeta')).toBe(1);
    expect(useTaskFacts.getState().facts['a.txt']?.generatedCells).toBe(2);
  });

  it('leaves a document that fails without facts and does not ask for it again until a reset', async () => {
    const b = metaBridge({ 'a.txt': facts('a.txt', 1) });
    setBridge(b);
    await loadMissingFacts(['a.txt', 'gone.txt'], null);
    await loadMissingFacts(['a.txt', 'gone.txt'], null);
    expect(known()).toEqual(['a.txt']);
    expect(b.calls.map((c) => c.args[0])).toEqual(['a.txt', 'gone.txt']);
    await reloadFacts('a.txt');
    expect(b.count('GetFileTaskMeta')).toBe(3);
  });
});
