import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import { FakeBridge, flush } from '../testing/fakeBridge';
import {
  addCell,
  applySavedCell,
  createNewFile,
  deleteFile,
  leaveProject,
  deleteCell,
  deleteCellAndSelectNeighbour,
  deleteCellByButton,
  frameArmed,
  reloadOpenFile,
  selectCell,
  undoCellDeletion,
  handleConversionProgress,
  loadMore,
  openFile,
  reconvertPDF,
  renameFile,
  resetFile,
  saveCells,
  setCellError,
  setCellStatus,
  startEditor,
  updateCellText,
  useEditor,
} from './editorStore';
import { useProject } from '../workspace/projectStore';
import type { CellDelta, FileData, Cell, RenamedFile } from '../bridge/types';
import { currentName, forgetRenames } from '../tasks/renames';
import { namedNarratorScripts } from '../testing/backEndDocuments';

const voice = { voiceKey: 'sys:en', speed: 1, pitch: 1, volume: 1 };

function cells(prefix: string, from: number, n: number, extra: Partial<Cell> = {}): Cell[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `${prefix}${from + i}`,
    text: `${prefix} text ${from + i}`,
    status: 'idle',
    ...extra,
  }));
}

/** An answer held back until the test lets it go; `asked` settles when the call has come. */
function gate() {
  let release!: () => void;
  let reached!: () => void;
  const open = new Promise<void>((r) => (release = r));
  const asked = new Promise<void>((r) => (reached = r));
  return {
    release,
    asked,
    wait: () => {
      reached();
      return open;
    },
  };
}

/**
 * A document store on the fake bridge: n cells per document, pages served from
 * it. `gates` holds answers back, by document name or "<name>#chunk" for its pages.
 */
function docBridge(
  docs: Record<string, { cells: Cell[]; data?: Partial<FileData> }>,
  gates: Record<string, ReturnType<typeof gate>> = {},
) {
  const wait = async (name: string) => gates[name]?.wait();
  return new FakeBridge({
    OpenFile: async (name: unknown) => {
      await wait(String(name));
      const d = docs[String(name)];
      if (!d) throw new Error(`open ${String(name)}: no such file`);
      return { fileName: name, mode: 'normal', cells: [], ...d.data };
    },
    CheckFileChanged: false,
    InitFileMode: (name: unknown, mode: unknown) => ({ fileName: name, mode }),
    GetFileChunk: async (name: unknown, offset: unknown, limit: unknown) => {
      await wait(`${String(name)}#chunk`);
      const all = docs[String(name)].cells;
      const o = Number(offset);
      const page = all.slice(o, o + Number(limit));
      return {
        cells: page,
        total: all.length,
        hasMore: o + page.length < all.length,
        offset: o,
        limit,
        audioUrls: Object.fromEntries(
          page.filter((c) => c.status === 'done').map((c) => [c.id, `http://127.0.0.1:1/resource/${c.id}.mp3`]),
        ),
        audioExists: Object.fromEntries(page.filter((c) => c.status === 'done').map((c) => [c.id, true])),
      };
    },
    SaveCellsDelta: null,
    ListFiles: [],
    GetFileStatuses: [],
    GetVoiceCoverMap: {},
    GetVoiceNameMap: {},
  });
}

function deltas(b: FakeBridge): CellDelta[] {
  return b.calls.filter((c) => c.method === 'SaveCellsDelta').map((c) => JSON.parse(String(c.args[1])) as CellDelta);
}

beforeEach(() => {
  vi.spyOn(toast, 'dismiss').mockImplementation(() => 0);
  resetFile();
  useProject.setState({ project: { path: '/p', name: 'p' } });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(toast, 'error').mockImplementation(() => 0);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('opening documents', () => {
  it('shows only the last opened document when an earlier one answers last', async () => {
    const slowA = gate();
    const b = docBridge(
      { 'A.txt': { cells: cells('a', 0, 3) }, 'B.txt': { cells: cells('b', 0, 2) } },
      { 'A.txt': slowA },
    );
    setBridge(b);
    const a = openFile('A.txt');
    await openFile('B.txt');
    slowA.release();
    await a;
    await flush();
    const s = useEditor.getState();
    expect(s.currentFile?.fileName).toBe('B.txt');
    expect(s.currentFile?.cells.map((c) => c.id)).toEqual(['b0', 'b1']);
    expect(s.loading).toBe(false);
    // A's answer arrived and was dropped before any page of it was asked for.
    expect(b.calls.filter((c) => c.method === 'GetFileChunk').map((c) => c.args[0])).toEqual(['B.txt']);
  });

  it('drops a page that arrives after the document was reset', async () => {
    const page = gate();
    setBridge(docBridge({ 'A.txt': { cells: cells('a', 0, 3) } }, { 'A.txt#chunk': page }));
    const open = openFile('A.txt');
    await page.asked;
    resetFile();
    page.release();
    await open;
    expect(useEditor.getState().currentFile).toBeNull();
  });

  it('initialises a document without mode to normal, but leaves a detected script for the question', async () => {
    const b = docBridge({
      'plain.txt': { cells: cells('p', 0, 2), data: { mode: '' } },
      'play.txt': { cells: cells('s', 0, 2), data: { mode: '', detectedScript: true, scriptCapable: true } },
    });
    setBridge(b);
    await openFile('plain.txt');
    expect(b.calls.filter((c) => c.method === 'InitFileMode').map((c) => c.args)).toEqual([
      ['plain.txt', 'normal', 'en'],
    ]);
    expect(useEditor.getState().currentFile?.mode).toBe('normal');
    await openFile('play.txt');
    expect(b.count('InitFileMode')).toBe(1);
    const s = useEditor.getState();
    expect(s.currentFile?.detectedScript).toBe(true);
    expect(s.currentFile?.cells.map((c) => c.id)).toEqual(['s0', 's1']);
  });

  it('clears the document and shows the failure when opening fails', async () => {
    setBridge(docBridge({ 'A.txt': { cells: cells('a', 0, 2) } }));
    await openFile('A.txt');
    await openFile('missing.txt');
    const s = useEditor.getState();
    expect(s.currentFile).toBeNull();
    expect(s.loading).toBe(false);
    expect(s.conversionProgress).toBe(-1);
  });

  it('treats conversion progress of 100 or more as finished', () => {
    handleConversionProgress(37.5);
    expect(useEditor.getState().conversionProgress).toBe(37.5);
    handleConversionProgress(100);
    expect(useEditor.getState().conversionProgress).toBe(-1);
    handleConversionProgress('junk');
    expect(useEditor.getState().conversionProgress).toBe(-1);
  });
});

describe('pages of cells', () => {
  it('loads 50 cells at a time until the document ends, and not while a page is on its way', async () => {
    const b = docBridge({ 'big.txt': { cells: cells('c', 0, 120, { status: 'done' }) } });
    setBridge(b);
    await openFile('big.txt');
    let s = useEditor.getState();
    expect([s.currentFile?.cells.length, s.totalCells, s.hasMore, s.selectedCellId]).toEqual([50, 120, true, 'c0']);
    const first = loadMore();
    const second = loadMore();
    await Promise.all([first, second]);
    s = useEditor.getState();
    expect(s.currentFile?.cells.length).toBe(100);
    await loadMore();
    await loadMore();
    s = useEditor.getState();
    expect([s.currentFile?.cells.length, s.hasMore]).toEqual([120, false]);
    expect(b.calls.filter((c) => c.method === 'GetFileChunk').map((c) => [c.args[1], c.args[2]])).toEqual([
      [0, 50],
      [50, 50],
      [100, 50],
    ]);
    expect(Object.keys(s.audioUrls)).toHaveLength(120);
    expect(s.currentFile?.cells[119].id).toBe('c119');
  });

  it('drops a page of a document that was replaced meanwhile', async () => {
    const gates: Parameters<typeof docBridge>[1] = {};
    setBridge(docBridge({ 'A.txt': { cells: cells('a', 0, 80) }, 'B.txt': { cells: cells('b', 0, 5) } }, gates));
    await openFile('A.txt');
    const page = (gates['A.txt#chunk'] = gate());
    const more = loadMore();
    await openFile('B.txt');
    page.release();
    await more;
    expect(useEditor.getState().currentFile?.cells.map((c) => c.id)).toEqual(['b0', 'b1', 'b2', 'b3', 'b4']);
  });
});

describe('a cell whose text had nothing to speak', () => {
  const TABLE = '| a | b |\n|---|---|\n| 1 | 2 |';
  it.each([
    ['in the first page, still without words', 0, TABLE, true],
    ['in a later page, still without words', 60, TABLE, true],
    ['given words meanwhile', 0, 'Now there are words.', false],
  ])('%s: its error after switching to another document and back', async (_name, index, textOnReturn, shown) => {
    const a = cells('a', 0, 80);
    a[index].text = TABLE;
    setBridge(docBridge({ 'A.txt': { cells: a }, 'B.txt': { cells: cells('b', 0, 2) } }));
    await openFile('A.txt');
    if (index >= 50) await loadMore();
    const id = a[index].id;
    // As paragraph generation leaves a cell whose spoken text is empty.
    setCellStatus(id, 'error');
    setCellError(id, 'Empty text');
    await openFile('B.txt');
    a[index].text = textOnReturn;
    await openFile('A.txt');
    if (index >= 50) await loadMore();
    const s = useEditor.getState();
    const cell = s.currentFile!.cells.find((c) => c.id === id)!;
    expect(cell.status === 'error' && s.cellErrors[id] === 'Empty text').toBe(shown);
    expect(s.currentFile!.cells.filter((c) => c.status === 'error').length).toBe(shown ? 1 : 0);
  });
});

describe('reading the open document again after a task spoke it', () => {
  it('keeps the loaded pages, the selection and a text typed during the read in its own cell', async () => {
    const stored = cells('c', 0, 120);
    const gates: Record<string, ReturnType<typeof gate>> = {};
    const b = docBridge({ 'A.txt': { cells: stored } }, gates);
    setBridge(b);
    await openFile('A.txt');
    await loadMore();
    await loadMore();
    selectCell('c118');
    updateCellText('c118', 'c text 118 and');
    // The task spoke every cell, with the text it had saved.
    for (const c of stored) c.status = 'done';
    stored[118] = { ...stored[118], text: 'c text 118 and' };
    gates['A.txt#chunk'] = gate();
    const reload = reloadOpenFile('A.txt');
    await gates['A.txt#chunk'].asked;
    updateCellText('c118', 'c text 118 and more');
    gates['A.txt#chunk'].release();
    await reload;
    const s = useEditor.getState();
    const doc = s.currentFile!;
    expect([doc.cells.length, s.selectedCellId, s.selectionFocus, s.totalCells]).toEqual([120, 'c118', 'editor', 120]);
    expect(doc.cells[0]).toMatchObject({ text: 'c text 0', status: 'done' });
    expect(doc.cells[117]).toMatchObject({ text: 'c text 117', status: 'done' });
    expect(s.audioExists.c117).toBe(true);
    // Spoken in its earlier wording: the new one stays, and the cell is stale.
    expect(doc.cells[118]).toMatchObject({ text: 'c text 118 and more', status: 'stale' });
    await saveCells();
    expect(deltas(b).at(-1)!.updated).toEqual([{ id: 'c118', text: 'c text 118 and more', status: 'stale' }]);
    expect(s.loading).toBe(false);
  });

  it('leaves another document alone', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) }, 'B.txt': { cells: cells('b', 0, 2) } });
    setBridge(b);
    await openFile('A.txt');
    const asked = b.calls.length;
    await reloadOpenFile('B.txt');
    expect(b.calls.length).toBe(asked);
    expect(useEditor.getState().currentFile!.fileName).toBe('A.txt');
  });
});

describe('voices that arrive after the document was opened', () => {
  it('reads the cells left without a voice again once the voices are there, names their voice, and leaves a voiced document alone', async () => {
    const bare = cells('v', 0, 2);
    const b = docBridge({ 'A.txt': { cells: bare }, 'B.txt': { cells: cells('w', 0, 1, { voiceParams: voice }) } });
    // The catalogue names the keys it is asked for (the voice is in it from the import on).
    b.answers.GetVoiceNameMap = (keys: unknown) =>
      Object.fromEntries((keys as string[]).filter((k) => k === 'sys:en').map((k) => [k, 'English (Caribbean)']));
    setBridge(b);
    startEditor();
    await openFile('A.txt');
    expect(useEditor.getState().cellVoiceNames).toEqual({});
    // The back end gave them the default voice once the voice import had run.
    bare.forEach((c, i) => (bare[i] = { ...c, voiceParams: voice }));
    b.emit('voices:updated', null);
    await flush();
    expect(useEditor.getState().currentFile!.cells.map((c) => c.voiceParams?.voiceKey)).toEqual(['sys:en', 'sys:en']);
    // The cells name the voice they are spoken with, not "No voice".
    expect(useEditor.getState().cellVoiceNames).toEqual({ v0: 'English (Caribbean)', v1: 'English (Caribbean)' });
    await openFile('B.txt');
    const pages = b.count('GetFileChunk');
    b.emit('voices:updated', null);
    await flush();
    expect(b.count('GetFileChunk')).toBe(pages);
  });
});

describe('saving text edits', () => {
  it('sends one delta with only the edited cells 300 ms after the last keystroke', async () => {
    const b = docBridge({ 'A.txt': { cells: [...cells('a', 0, 2), { id: 'd', text: 'spoken', status: 'done' }] } });
    setBridge(b);
    await openFile('A.txt');
    vi.useFakeTimers();
    // Typing for a second, one key every 100 ms.
    for (let i = 1; i <= 10; i++) {
      updateCellText('a1', `typed ${i}`);
      updateCellText('d', `spoken ${i}`);
      vi.advanceTimersByTime(100);
    }
    expect(b.count('SaveCellsDelta')).toBe(0);
    vi.advanceTimersByTime(199);
    expect(b.count('SaveCellsDelta')).toBe(0);
    vi.advanceTimersByTime(1);
    expect(deltas(b)).toEqual([
      {
        updated: [
          { id: 'a1', text: 'typed 10' },
          { id: 'd', text: 'spoken 10', status: 'stale' },
        ],
        inserted: [],
        deleted: [],
      },
    ]);
    vi.advanceTimersByTime(1000);
    expect(b.count('SaveCellsDelta')).toBe(1);
  });

  it('sends an emptied text as empty and never a status that only the page knows', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) } });
    setBridge(b);
    await openFile('A.txt');
    vi.useFakeTimers();
    setCellStatus('a0', 'generating');
    updateCellText('a0', '');
    setCellStatus('a1', 'error');
    updateCellText('a1', 'retry me');
    vi.advanceTimersByTime(300);
    expect(deltas(b)[0].updated).toEqual([
      { id: 'a0', text: '' },
      { id: 'a1', text: 'retry me' },
    ]);
  });

  // The stored cell of a failed regeneration is still done with the audio of its old text.
  it.each([
    ['done', 'x.txt/00001_a.wav', 'stale'],
    ['error', 'x.txt/00001_a.wav', 'stale'],
    ['error', undefined, undefined],
    ['idle', undefined, undefined],
  ] as const)('an edit of a %s cell with audio %s sends status %s', async (shown, audioFile, sent) => {
    const b = docBridge({ 'A.txt': { cells: [{ id: 'a0', text: 'old words', status: 'done', audioFile }] } });
    setBridge(b);
    await openFile('A.txt');
    vi.useFakeTimers();
    setCellStatus('a0', shown);
    updateCellText('a0', 'new words');
    vi.advanceTimersByTime(300);
    expect(deltas(b)[0].updated).toEqual([{ id: 'a0', text: 'new words', ...(sent ? { status: sent } : {}) }]);
    expect(useEditor.getState().currentFile!.cells[0].status).toBe(sent ?? shown);
  });

  it('tells a running batch task the new name of a renamed document', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 1) } });
    b.answers.RenameFile = (_from: unknown, to: unknown) => ({ fileName: `${String(to)}.txt` });
    b.answers.ListFiles = [];
    setBridge(b);
    forgetRenames();
    await renameFile('A.txt', 'Book');
    expect(currentName('A.txt')).toBe('Book.txt');
  });

  // The back end's own answer (its test checks it is what RenameFile gives).
  it('takes the audio links and URLs of the renamed document from the answer', async () => {
    const answer = JSON.parse(
      readFileSync(new URL('../../../tests/documents/fixtures/rename_answer.json', import.meta.url), 'utf8'),
    ) as RenamedFile;
    const b = docBridge({
      'story.txt': {
        cells: [
          { id: 'c1', text: 'Hi', status: 'done', audioFile: 'story.txt/00001_Hi.wav' },
          { id: 'c2', text: 'Gone', status: 'stale', audioFile: 'story.txt/00002_Gone.wav' },
          { id: 'c3', text: 'New', status: 'idle' },
        ],
      },
    });
    b.answers.RenameFile = answer;
    setBridge(b);
    await openFile('story.txt');
    expect(useEditor.getState().audioUrls.c1).not.toBe(answer.audioUrls!.c1);
    await renameFile('story.txt', 'tale');
    const s = useEditor.getState();
    expect(s.currentFile!.fileName).toBe('tale.txt');
    expect(s.currentFile!.cells.map((c) => c.audioFile)).toEqual([
      'tale.txt/00001_Hi.wav',
      'tale.txt/00002_Gone.wav',
      undefined,
    ]);
    expect(s.audioUrls).toEqual({ c1: answer.audioUrls!.c1 });
    expect(s.audioUrls.c1).toContain('/tale.txt/00001_Hi.wav');
    expect(s.audioExists).toEqual({ c1: true, c2: false });
  });

  it('saves pending edits before another document opens', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) }, 'B.txt': { cells: cells('b', 0, 1) } });
    setBridge(b);
    await openFile('A.txt');
    updateCellText('a0', 'last words');
    await openFile('B.txt');
    expect(b.calls.find((c) => c.method === 'SaveCellsDelta')?.args[0]).toBe('A.txt');
    expect(deltas(b)[0].updated).toEqual([{ id: 'a0', text: 'last words' }]);
  });

  it('sends a save only after the one under way, and a failed one again with the next', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) } });
    setBridge(b);
    await openFile('A.txt');
    const first = gate();
    b.answers.SaveCellsDelta = async () => {
      await first.wait();
      throw new Error('failed to save file data: disk full');
    };
    updateCellText('a0', 'first words');
    const one = saveCells();
    updateCellText('a1', 'second words');
    const two = saveCells();
    await first.asked;
    await flush();
    // The second waits for the first, which would otherwise be overtaken.
    expect(deltas(b).map((d) => d.updated.map((u) => u.id))).toEqual([['a0']]);
    b.answers.SaveCellsDelta = null;
    first.release();
    await Promise.all([one, two]);
    expect(deltas(b).map((d) => d.updated.map((u) => u.id))).toEqual([['a0'], ['a1']]);
    // The failed edit is still pending: the next save sends it.
    await saveCells();
    expect(deltas(b)[2].updated).toEqual([{ id: 'a0', text: 'first words' }]);
  });

  it('shows a failed save, keeps the edit, and saves it with Retry once the disk has room again', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) } });
    setBridge(b);
    await openFile('A.txt');
    b.answers.SaveCellsDelta = new Error('failed to save file data: No space left on device');
    vi.useFakeTimers();
    updateCellText('a0', 'words to keep');
    await vi.advanceTimersByTimeAsync(300);
    expect(toast.error).toHaveBeenCalledTimes(1);
    const [text, options] = vi.mocked(toast.error).mock.calls[0];
    expect(text).toBe(
      "Couldn't save your last edits: failed to save file data: No space left on device. They are kept here until a save succeeds.",
    );
    expect(options).toMatchObject({ duration: Infinity, action: { label: 'Retry' } });
    expect(toast.dismiss).not.toHaveBeenCalled();
    b.answers.SaveCellsDelta = null;
    (options as unknown as { action: { onClick: () => void } }).action.onClick();
    await vi.advanceTimersByTimeAsync(0);
    expect(deltas(b).at(-1)!.updated).toEqual([{ id: 'a0', text: 'words to keep' }]);
    expect(toast.dismiss).toHaveBeenCalledTimes(1);
  });

  // What replaces the document while its edits will not save: the document
  // stays with them and says so; the same request again goes ahead without them.
  const LEAVES: [string, () => Promise<void>, string][] = [
    ['opening another document', () => openFile('B.txt'), 'OpenFile'],
    ['a new text', () => createNewFile(), 'CreateNewFile'],
    ['closing the project', () => leaveProject().then(() => undefined), ''],
  ];
  it.each(LEAVES)('%s keeps the edits that would not save, with the failure shown', async (_name, leave, call) => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) }, 'B.txt': { cells: cells('b', 0, 1) } });
    b.answers.CreateNewFile = {
      fileName: 'Untitled.txt',
      mode: 'normal',
      cells: [{ id: 'n0', text: '', status: 'idle' }],
    };
    setBridge(b);
    await openFile('A.txt');
    const opened = b.count('OpenFile');
    b.answers.SaveCellsDelta = new Error('failed to save file data: No space left on device');
    updateCellText('a1', 'words to keep');
    await leave();
    let s = useEditor.getState();
    expect(s.currentFile?.fileName).toBe('A.txt');
    expect(s.currentFile?.cells[1].text).toBe('words to keep');
    expect(s.loading).toBe(false);
    expect(b.count('OpenFile') - opened + b.count('CreateNewFile')).toBe(0);
    expect(vi.mocked(toast.error).mock.calls.at(-1)![0]).toBe(
      "Couldn't save your last edits: failed to save file data: No space left on device. This document stays open with them; try again to leave it without them.",
    );
    // The disk has room again: the next request saves the edits, then goes ahead.
    b.answers.SaveCellsDelta = null;
    await leave();
    expect(deltas(b).at(-1)!.updated).toEqual([{ id: 'a1', text: 'words to keep' }]);
    expect(b.calls.filter((c) => c.method === 'SaveCellsDelta').at(-1)!.args[0]).toBe('A.txt');
    if (call) expect(b.count(call)).toBeGreaterThan(call === 'OpenFile' ? opened : 0);
    s = useEditor.getState();
    expect(s.currentFile?.fileName).not.toBe('A.txt');
  });

  it('goes ahead without the edits when the same request is made again and saving still fails', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) }, 'B.txt': { cells: cells('b', 0, 1) } });
    setBridge(b);
    await openFile('A.txt');
    b.answers.SaveCellsDelta = new Error('disk full');
    updateCellText('a0', 'lost on purpose');
    await openFile('B.txt');
    expect(useEditor.getState().currentFile?.fileName).toBe('A.txt');
    // A new edit asks again: the user has not yet said to leave this text unsaved.
    updateCellText('a0', 'lost on purpose, really');
    await openFile('B.txt');
    expect(useEditor.getState().currentFile?.fileName).toBe('A.txt');
    await openFile('B.txt');
    expect(useEditor.getState().currentFile?.fileName).toBe('B.txt');
    // B starts clean: nothing of A is sent for it.
    b.answers.SaveCellsDelta = null;
    await saveCells();
    expect(b.calls.filter((c) => c.method === 'SaveCellsDelta').every((c) => c.args[0] === 'A.txt')).toBe(true);
  });

  it('re-converts a PDF whose edits would not save: the new text replaces them', async () => {
    const b = docBridge({ 'A.pdf': { cells: cells('a', 0, 2) } });
    b.answers.ReparseFile = { fileName: 'A.pdf' };
    setBridge(b);
    await openFile('A.pdf', true);
    b.answers.SaveCellsDelta = new Error('disk full');
    updateCellText('a0', 'edited before re-converting');
    expect(reconvertPDF('en')).toBe(true);
    await vi.waitFor(() => expect(useEditor.getState().reconvertBusy).toBe(false));
    const s = useEditor.getState();
    expect(b.count('OpenFile')).toBe(2);
    expect([s.loading, s.currentFile?.cells[0].text]).toEqual([false, 'a text 0']);
  });

  it.each([
    { label: 'converts the open document from its own source', answer: { fileName: 'Part 1.pdf' }, opens: 2 },
    {
      label: 'says when the source cannot be found',
      answer: new Error('source file not found: /p/scan.pdf'),
      opens: 1,
    },
  ])('re-converting a renamed PDF $label', async ({ answer, opens }) => {
    const b = docBridge({ 'Part 1.pdf': { cells: cells('a', 0, 2), data: { sourcePath: '/elsewhere/scan.pdf' } } });
    b.answers.ReparseFile = answer;
    setBridge(b);
    await openFile('Part 1.pdf', true);
    expect(reconvertPDF('de')).toBe(true);
    await vi.waitFor(() => expect(useEditor.getState().reconvertBusy).toBe(false));
    // The document is named, never the path its data file holds.
    expect(b.calls.filter((c) => c.method === 'ReparseFile').map((c) => c.args)).toEqual([['Part 1.pdf', 'deu+eng']]);
    expect(b.count('OpenFile')).toBe(opens);
    if (opens === 1) {
      expect(vi.mocked(toast.error)).toHaveBeenCalledWith(
        'The source file "scan.pdf" can\'t be found. Please check its location and try again.',
      );
    }
    expect(useEditor.getState().loading).toBe(false);
  });

  it('keeps an edit typed while the cell was being voiced, and marks it stale', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 1) } });
    setBridge(b);
    await openFile('A.txt');
    vi.useFakeTimers();
    setCellStatus('a0', 'generating');
    updateCellText('a0', 'new words');
    // The audio save answers the cell as it was stored, with the old text.
    applySavedCell(
      { id: 'a0', text: 'a text 0', status: 'done', audioFile: 'A.txt/00001_a.mp3' },
      'http://u/a.mp3',
      true,
    );
    const c = useEditor.getState().currentFile!.cells[0];
    expect([c.text, c.status, c.audioFile]).toEqual(['new words', 'stale', 'A.txt/00001_a.mp3']);
    expect(useEditor.getState().audioUrls.a0).toBe('http://u/a.mp3');
    vi.advanceTimersByTime(300);
    expect(deltas(b).at(-1)!.updated).toEqual([{ id: 'a0', text: 'new words', status: 'stale' }]);
  });

  it('takes the saved cell as it is when nothing was typed meanwhile', async () => {
    setBridge(docBridge({ 'A.txt': { cells: cells('a', 0, 1) } }));
    await openFile('A.txt');
    applySavedCell({ id: 'a0', text: 'a text 0', status: 'done', audioFile: 'x.mp3' }, 'http://u/x.mp3', true);
    expect(useEditor.getState().currentFile!.cells[0].status).toBe('done');
  });
});

describe('adding and deleting cells', () => {
  it('inserts into an empty document with an empty afterId', async () => {
    const b = docBridge({
      'E.txt': { cells: [], data: { defaultVoiceParams: { voiceKey: 'kokoro:af', speed: 1, pitch: 1, volume: 1 } } },
    });
    setBridge(b);
    await openFile('E.txt');
    await addCell();
    const d = deltas(b)[0];
    expect(d.inserted).toHaveLength(1);
    expect(d.inserted[0].afterId).toBe('');
    expect(d.inserted[0].cell).toMatchObject({ text: '', status: 'stale', voiceParams: { voiceKey: 'kokoro:af' } });
    const s = useEditor.getState();
    expect([s.totalCells, s.selectedCellId]).toEqual([1, d.inserted[0].cell.id]);
  });

  it('inserts after the selected cell with its voice, or its role in script mode', async () => {
    const b = docBridge({
      'N.txt': {
        cells: [
          { id: 'x', text: 'x', status: 'idle', voiceParams: { voiceKey: 'v1', speed: 2 } },
          { id: 'y', text: 'y', status: 'idle' },
        ],
      },
      'S.txt': {
        cells: [
          { id: 'r', text: 'r', status: 'idle', role: 'Alice' },
          { id: 's', text: 's', status: 'idle' },
        ],
        data: { mode: 'script' },
      },
    });
    setBridge(b);
    await openFile('N.txt');
    await addCell();
    await openFile('S.txt');
    useEditor.setState({ selectedCellId: 's' });
    await addCell();
    const [n, s] = deltas(b);
    expect(n.inserted[0]).toMatchObject({ afterId: 'x', cell: { voiceParams: { voiceKey: 'v1', speed: 2 } } });
    expect(s.inserted[0].afterId).toBe('s');
    expect(s.inserted[0].cell.role).toBe('auto-narrator');
    expect(s.inserted[0].cell.voiceParams).toBeUndefined();
    expect(
      useEditor
        .getState()
        .currentFile!.cells.map((c) => c.id)
        .slice(0, 2),
    ).toEqual(['r', 's']);
  });

  it("a line added with nothing selected to a script whose narrator has a name shows the narrator's voice", async () => {
    const { play } = namedNarratorScripts();
    const b = docBridge({
      'Play.txt': { cells: play.chunk.cells.filter((c) => c.id !== '1700000000000'), data: play.open },
    });
    b.answers.GetVoiceNameMap = { 'system:en_US:English': 'English' };
    setBridge(b);
    await openFile('Play.txt');
    selectCell(null);
    await addCell();
    const d = deltas(b)[0];
    expect(d.inserted[0]).toMatchObject({ afterId: 'dialogue1_1', cell: { role: 'auto-narrator' } });
    const s = useEditor.getState();
    expect(s.cellVoiceNames).toEqual({
      dialogue1_0: 'English',
      dialogue1_1: 'English',
      [d.inserted[0].cell.id]: 'English',
    });
  });

  it('deleting the last cell selects the new last one; a lone cell leaves no selection', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 3) } });
    setBridge(b);
    await openFile('A.txt');
    useEditor.setState({ selectedCellId: 'a2' });
    await deleteCellAndSelectNeighbour('a2');
    let s = useEditor.getState();
    expect([s.selectedCellId, s.totalCells, s.currentFile!.cells.length]).toEqual(['a1', 2, 2]);
    await deleteCellAndSelectNeighbour('a0');
    s = useEditor.getState();
    expect(s.selectedCellId).toBe('a1');
    await deleteCellAndSelectNeighbour('a1');
    expect(useEditor.getState().selectedCellId).toBeNull();
    expect(deltas(b).map((d) => d.deleted)).toEqual([['a2'], ['a0'], ['a1']]);
  });

  it('undoes deletions by key, latest first, each back in its place with its audio; a new document forgets them', async () => {
    const b = docBridge({
      'A.txt': { cells: [...cells('a', 0, 1, { status: 'done' }), ...cells('a', 1, 2)] },
      'B.txt': { cells: cells('b', 0, 1) },
    });
    setBridge(b);
    vi.spyOn(toast, 'info').mockImplementation(() => 0);
    await openFile('A.txt');
    const ids = () => useEditor.getState().currentFile!.cells.map((c) => c.id);
    await deleteCellAndSelectNeighbour('a1');
    await deleteCellAndSelectNeighbour('a0');
    expect([ids(), useEditor.getState().audioUrls.a0]).toEqual([['a2'], undefined]);
    expect(await undoCellDeletion()).toBe(true);
    expect(ids()).toEqual(['a0', 'a2']);
    expect(useEditor.getState().audioUrls.a0).toBe('http://127.0.0.1:1/resource/a0.mp3');
    expect(await undoCellDeletion()).toBe(true);
    expect(ids()).toEqual(['a0', 'a1', 'a2']);
    const s = useEditor.getState();
    expect([s.selectedCellId, s.selectionFocus, s.totalCells]).toEqual(['a1', 'frame', 3]);
    expect(deltas(b).map((d) => d.inserted.map((i) => [i.cell.id, i.afterId]))).toEqual([
      [],
      [],
      [['a0', '']],
      [['a1', 'a0']],
    ]);
    expect(await undoCellDeletion()).toBe(false);

    await deleteCellAndSelectNeighbour('a2');
    await openFile('B.txt');
    expect(await undoCellDeletion()).toBe(false);
    expect(useEditor.getState().currentFile!.cells.map((c) => c.id)).toEqual(['b0']);
  });

  it('Shift+D pressed again while a deletion is being saved deletes one cell per press and keeps a selection', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 5) } });
    const slow = gate();
    let saves = 0;
    b.answers.SaveCellsDelta = async () => {
      if (++saves === 1) await slow.wait();
      return null;
    };
    setBridge(b);
    vi.spyOn(toast, 'info').mockImplementation(() => 0);
    await openFile('A.txt');
    selectCell('a1', 'frame');
    // Every press finds a1 still selected: its deletion is not saved yet.
    const presses = [1, 2, 3].map(() => deleteCellAndSelectNeighbour('a1'));
    await slow.asked;
    slow.release();
    await Promise.all(presses);
    expect(deltas(b).map((d) => d.deleted)).toEqual([['a1'], ['a2'], ['a3']]);
    expect(useEditor.getState().currentFile!.cells.map((c) => c.id)).toEqual(['a0', 'a4']);
    expect(useEditor.getState().selectedCellId).toBe('a4');
    expect(frameArmed('a4')).toBe(true);
  });

  it.each<[string, () => Promise<unknown>]>([
    ['read again (reparsed, switched mode)', () => openFile('A.txt')],
    ['deleted', () => deleteFile('A.txt', false)],
  ])('a document %s withdraws its Undo: the notice goes and nothing comes back', async (_name, replace) => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 3) } });
    b.answers.DeleteFile = null;
    setBridge(b);
    vi.spyOn(toast, 'info').mockImplementation(() => 0);
    await openFile('A.txt');
    await deleteCellAndSelectNeighbour('a1');
    await replace();
    expect(toast.dismiss).toHaveBeenCalledWith('editor-cell-deleted');
    expect(await undoCellDeletion()).toBe(false);
    expect(deltas(b).filter((d) => d.inserted.length > 0)).toEqual([]);
  });

  it.each([
    [false, ['the kept audio is not marked']],
    [true, []],
  ])(
    'a deletion (with audio: %s) whose kept audio could not be marked says so only when the audio stays',
    async (withAudio, said) => {
      const b = docBridge({ 'A.txt': { cells: cells('a', 0, 3) } });
      b.answers.DeleteFile = 'the kept audio is not marked';
      b.answers.DeleteFileAudio = null;
      setBridge(b);
      const warning = vi.spyOn(toast, 'warning').mockImplementation(() => 0);
      await deleteFile('A.txt', withAudio);
      expect(warning.mock.calls.map((c) => String(c[0]))).toEqual(said);
      expect(b.count('DeleteFileAudio')).toBe(withAudio ? 1 : 0);
    },
  );

  it('undos asked while a deletion is still being saved bring the cells back latest first', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 3) } });
    const slow = gate();
    let saves = 0;
    b.answers.SaveCellsDelta = async () => {
      if (++saves === 2) await slow.wait();
      return null;
    };
    setBridge(b);
    vi.spyOn(toast, 'info').mockImplementation(() => 0);
    await openFile('A.txt');
    const ids = () => useEditor.getState().currentFile!.cells.map((c) => c.id);
    await deleteCellAndSelectNeighbour('a1');
    const second = deleteCellAndSelectNeighbour('a2');
    await slow.asked;
    const undone = [undoCellDeletion(), undoCellDeletion()];
    slow.release();
    await second;
    expect(await undone[0]).toBe(true);
    expect(ids()).toEqual(['a0', 'a2']);
    expect(await undone[1]).toBe(true);
    expect(ids()).toEqual(['a0', 'a1', 'a2']);
    expect(deltas(b).map((d) => d.inserted.map((i) => [i.cell.id, i.afterId]))).toEqual([
      [],
      [],
      [['a2', 'a0']],
      [['a1', 'a0']],
    ]);
  });

  it.each<[string, (b: FakeBridge) => Promise<unknown>, string[][][]]>([
    [
      'the one before it deleted by its button: that one comes back first, then it after it',
      () => deleteCellByButton('a0'),
      [[['a0', '']], [['a1', 'a0']]],
    ],
    ['the one before it gone without an undo: it comes back first, not last', () => deleteCell('a0'), [[['a1', '']]]],
  ])('a cell deleted by key, then %s', async (_name, deleteBefore, undone) => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 6) } });
    setBridge(b);
    vi.spyOn(toast, 'info').mockImplementation(() => 0);
    await openFile('A.txt');
    const ids = () => useEditor.getState().currentFile!.cells.map((c) => c.id);
    await deleteCellAndSelectNeighbour('a1');
    await deleteBefore(b);
    expect(ids()).toEqual(['a2', 'a3', 'a4', 'a5']);
    while (await undoCellDeletion());
    const inserts = deltas(b)
      .filter((d) => d.inserted.length > 0)
      .map((d) => d.inserted.map((i) => [i.cell.id, i.afterId]));
    expect(inserts).toEqual(undone);
    expect(ids()).toEqual(undone.length === 2 ? cells('a', 0, 6).map((c) => c.id) : ['a1', 'a2', 'a3', 'a4', 'a5']);
  });

  it('a deletion by the delete button is undone by Ctrl+Z before an older one by key, and arms no frame', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 4) } });
    setBridge(b);
    const notices = vi.spyOn(toast, 'info').mockImplementation(() => 0);
    await openFile('A.txt');
    const ids = () => useEditor.getState().currentFile!.cells.map((c) => c.id);
    await deleteCellAndSelectNeighbour('a3');
    selectCell('a1');
    await deleteCellByButton('a1');
    // The same notice as a deletion by key; the selection that was this cell is gone, no frame takes the keys.
    expect(notices).toHaveBeenLastCalledWith(
      'Paragraph #2 deleted. Press Ctrl+Z to bring it back.',
      expect.objectContaining({ id: 'editor-cell-deleted' }),
    );
    expect(useEditor.getState().selectedCellId).toBeNull();
    await deleteCellByButton('a2');
    expect(ids()).toEqual(['a0']);
    expect(await undoCellDeletion()).toBe(true);
    expect(ids()).toEqual(['a0', 'a2']);
    expect(await undoCellDeletion()).toBe(true);
    expect(ids()).toEqual(['a0', 'a1', 'a2']);
    expect(await undoCellDeletion()).toBe(true);
    expect(ids()).toEqual(['a0', 'a1', 'a2', 'a3']);
    expect(frameArmed('a3')).toBe(true);
  });

  it('keeps the cell when the back end refuses the deletion', async () => {
    const b = docBridge({ 'A.txt': { cells: cells('a', 0, 2) } });
    b.answers.SaveCellsDelta = new Error('failed to load file data: gone');
    setBridge(b);
    await openFile('A.txt');
    await deleteCellAndSelectNeighbour('a0');
    expect(useEditor.getState().currentFile!.cells).toHaveLength(2);
  });
});
