import { beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../bridge/call';
import type { Cell, CellDelta } from '../bridge/types';
import {
  loadMore,
  openFile,
  reloadOpenFile,
  resetFile,
  saveCells,
  updateCellText,
  useEditor,
} from '../editor/editorStore';
import { useProject } from '../workspace/projectStore';
import { FakeBridge, flush } from '../testing/fakeBridge';
import {
  factsFromEditor,
  loadMissingFacts,
  putOpenDocument,
  putOpenFacts,
  refreshOpenFacts,
  reloadFacts,
  resetFacts,
  taskDocumentDone,
  useTaskFacts,
  utf8Length,
} from './factsCache';
import { setEditorHost, type EditorHost } from '../generation/editorHost';
import { configStatus, type TaskFacts } from './taskFacts';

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
    ['an answer', { 'a.txt': facts('a.txt', 0) }, () => loadMissingFacts(['a.txt'], null)],
    ['a failure', {}, () => loadMissingFacts(['a.txt'], null)],
    ['an answer to a reload', { 'a.txt': facts('a.txt', 0) }, () => reloadFacts('a.txt')],
    ['a failure of a reload', {}, () => reloadFacts('a.txt')],
  ])('drops %s that arrives after a reset, and asks again', async (_name, before, ask) => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    setBridge(metaBridge(before, held));
    const old = ask();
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
    // The project opened again, the document readable now: asked again.
    resetFacts();
    const again = metaBridge({ 'a.txt': facts('a.txt', 1), 'gone.txt': facts('gone.txt', 0) });
    setBridge(again);
    await loadMissingFacts(['a.txt', 'gone.txt'], null);
    expect(again.calls.map((c) => c.args[0])).toEqual(['a.txt', 'gone.txt']);
    expect(known()).toEqual(['a.txt', 'gone.txt']);
  });
});

/**
 * One document kept as the back end keeps it: pages of cells, saved deltas,
 * and task facts counted over every cell (text lengths in bytes of UTF-8).
 */
function documentBackEnd(name: string, cells: Cell[]) {
  const meta = (): TaskFacts => {
    const voiceKeyCount: Record<string, number> = {};
    for (const c of cells) {
      const k = c.voiceParams?.voiceKey;
      if (k) voiceKeyCount[k] = (voiceKeyCount[k] ?? 0) + 1;
    }
    return {
      fileName: name,
      mode: 'normal',
      hasVoice: Object.keys(voiceKeyCount).length > 0,
      totalCells: cells.length,
      totalChars: cells.reduce((n, c) => n + new TextEncoder().encode(c.text).length, 0),
      generatedCells: cells.filter((c) => c.status === 'done').length,
      voiceKeys: Object.keys(voiceKeyCount),
      voiceKeyCount,
    };
  };
  return new FakeBridge({
    OpenFile: () => ({ fileName: name, mode: 'normal', cells: [] }),
    CheckFileChanged: false,
    GetFileChunk: (_n: unknown, offset: unknown, limit: unknown) => {
      const o = Number(offset);
      const page = cells.slice(o, o + Number(limit)).map((c) => ({ ...c }));
      return { cells: page, total: cells.length, hasMore: o + page.length < cells.length, offset: o, limit };
    },
    GetFileTaskMeta: meta,
    SaveCellsDelta: (_n: unknown, delta: unknown) => {
      for (const u of (JSON.parse(String(delta)) as CellDelta).updated) {
        const c = cells.find((x) => x.id === u.id);
        if (c) Object.assign(c, u);
      }
    },
    ListFiles: [],
    GetFileStatuses: [],
    GetVoiceCoverMap: {},
    GetVoiceNameMap: {},
  });
}

describe('the task facts of the document open in the editor', () => {
  beforeEach(() => {
    resetFile();
    useProject.setState({ project: { path: '/p', name: 'p' } });
  });

  /** What the task page hands over at every change of the editor. */
  const putEditor = () => {
    const s = useEditor.getState();
    return putOpenDocument(s.currentFile, !s.hasMore);
  };
  const book = () => useTaskFacts.getState().facts['book.md'];

  it('counts all 120 cells of a document whose first 50 are loaded, with unsaved edits and audio made beyond them', async () => {
    // 53 cells spoken; a second voice only from cell 61 on, far beyond the editor's first page.
    const cells: Cell[] = Array.from({ length: 120 }, (_, i) => ({
      id: `c${i}`,
      text: `Paragraph ${i}.`,
      status: i < 53 ? 'done' : 'idle',
      voiceParams: { voiceKey: i < 60 ? 'voice-a' : 'voice-b' },
    }));
    setBridge(documentBackEnd('book.md', cells));
    await openFile('book.md');
    expect(useEditor.getState().currentFile?.cells).toHaveLength(50);

    await putEditor();
    expect(book()).toMatchObject({
      totalCells: 120,
      generatedCells: 53,
      voiceKeyCount: { 'voice-a': 60, 'voice-b': 60 },
    });
    expect(configStatus(book())).toBe('configured');
    expect([...(book().voiceKeys ?? [])].sort()).toEqual(['voice-a', 'voice-b']);
    const chars = book().totalChars;
    expect(chars).toBe(cells.reduce((n, c) => n + utf8Length(c.text), 0));

    // An edit not yet saved: the spoken cell is changed, its new text counted in bytes (" Größer." is 10).
    updateCellText('c0', 'Paragraph 0. Größer.');
    await putEditor();
    expect(book()).toMatchObject({ totalCells: 120, generatedCells: 52, totalChars: chars + 10 });
    await saveCells();
    await putEditor();
    expect(book()).toMatchObject({ totalCells: 120, generatedCells: 52, totalChars: chars + 10 });

    // The next page loaded, then audio saved for a cell the editor never loaded.
    await loadMore();
    expect(useEditor.getState().currentFile?.cells).toHaveLength(100);
    await putEditor();
    expect(book()).toMatchObject({ totalCells: 120, generatedCells: 52, totalChars: chars + 10 });
    cells[110].status = 'done';
    await refreshOpenFacts();
    expect(book()).toMatchObject({ totalCells: 120, generatedCells: 53 });
    // Every cell loaded: the editor alone counts them.
    await loadMore();
    expect(useEditor.getState().hasMore).toBe(false);
    expect(useEditor.getState().currentFile?.cells).toHaveLength(120);
    await putEditor();
    expect(book()).toMatchObject({
      totalCells: 120,
      generatedCells: 53,
      voiceKeyCount: { 'voice-a': 60, 'voice-b': 60 },
    });
  });

  it.each([
    ['a short document the editor holds whole', 3],
    ['a long document of which the editor holds a page', 70],
  ])('reads %s again when a task spoke it, and counts it generated', async (_name, n) => {
    const cells: Cell[] = Array.from({ length: n }, (_, i) => ({
      id: `c${i}`,
      text: 'x',
      status: 'idle',
      voiceParams: { voiceKey: 'voice-a' },
    }));
    setBridge(documentBackEnd('book.md', cells));
    setEditorHost({ openFile, reloadFile: reloadOpenFile } as unknown as EditorHost);
    try {
      await openFile('book.md');
      await putEditor();
      expect(book()).toMatchObject({ totalCells: n, generatedCells: 0 });
      for (const c of cells) c.status = 'done';
      await taskDocumentDone('book.md');
      // The task page takes the editor's document as it changed.
      await putEditor();
      expect(useEditor.getState().currentFile?.cells.every((c) => c.status === 'done')).toBe(true);
      expect(book()).toMatchObject({ totalCells: n, generatedCells: n });
      expect(configStatus(book())).toBe('generated');
    } finally {
      setEditorHost(null);
    }
  });

  it('keeps the earlier facts until the cells beyond the first page are counted, and reads again after a save in between', async () => {
    const cells: Cell[] = Array.from({ length: 60 }, (_, i) => ({ id: `c${i}`, text: 'x', status: 'done' }));
    cells[59].status = 'idle';
    const b = documentBackEnd('book.md', cells);
    setBridge(b);
    await openFile('book.md');
    // A save lands between the first facts and the pages: the first reading is not used.
    const meta = b.answers.GetFileTaskMeta as () => TaskFacts;
    let asked = 0;
    b.answers.GetFileTaskMeta = () => {
      if (++asked === 2) cells[59].status = 'done';
      return meta();
    };
    const pending = putEditor();
    expect(book()).toBeUndefined();
    await pending;
    expect(book()).toMatchObject({ totalCells: 60, generatedCells: 60 });
    expect(asked).toBe(3);
  });
});

describe('a script open in the editor', () => {
  // The back end counts a closed script as voiced only when every role has a voice; the open one is counted alike.
  it.each([
    ['every role voiced', ['k1', 'k2'], 'configured'],
    ['one role without a voice', ['k1', ''], 'unconfigured'],
    ['no role voiced', ['', ''], 'unconfigured'],
    ['no roles', [], 'unconfigured'],
  ] as const)('%s', (_n, keys, want) => {
    const roles = keys.map((voiceKey, i) => ({ name: `R${i}`, voiceKey, speed: 1, pitch: 1, volume: 1 }));
    const cells: Cell[] = roles.map((r, i) => ({ id: `c${i}`, text: 'Line.', status: 'idle', role: r.name }));
    const f = factsFromEditor({ fileName: 'play.txt', mode: 'script', roles, cells });
    expect(configStatus(f)).toBe(want);
  });
});
