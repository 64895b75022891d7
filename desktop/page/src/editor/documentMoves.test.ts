// The open document moving under the editor: renamed (by this page once its
// merge ended, or by another page), or its project replaced by another page.
// Typed words are never lost, and never saved into another project.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { flushEdits, openFile, resetFile, startEditor, updateCellText, useEditor } from './editorStore';
import { useProject } from '../workspace/projectStore';
import { currentAudioLink, currentName, forgetRenames } from '../tasks/renames';
import type { Cell, CellDelta } from '../bridge/types';

const REFUSED = 'project_changed: the project /p is no longer open (/q was opened since)';

// One bridge for the file: the editor listens to the events of the bridge it started with.
const b = new FakeBridge();
setBridge(b);
startEditor();

/** One stored document per name; a save to a name that has none fails as the back end says it. */
function store(docs: Record<string, Cell[]>) {
  let open = '/p';
  b.calls = [];
  b.answers = {
    OpenFile: (name: unknown) => ({ fileName: name, mode: 'normal', cells: [] }),
    CheckFileChanged: false,
    GetFileChunk: (name: unknown) => {
      const cells = docs[String(name)];
      if (!cells) throw new Error(`open /p/.dravik_tts/files/${String(name)}.json: No such file or directory`);
      return { cells, total: cells.length, hasMore: false, offset: 0, limit: 50, audioUrls: {}, audioExists: {} };
    },
    SaveCellsDelta: (name: unknown, delta: unknown) => {
      if (open !== '/p') throw new Error(REFUSED);
      const cells = docs[String(name)];
      if (!cells)
        throw new Error(
          `failed to load file data: open /p/.dravik_tts/files/${String(name)}.json: No such file or directory`,
        );
      for (const u of (JSON.parse(String(delta)) as CellDelta).updated) {
        const c = cells.find((x) => x.id === u.id);
        if (c && u.text !== undefined) c.text = u.text;
      }
      return null;
    },
    OpenProject: (path: unknown) => {
      open = String(path);
      return { path, name: 'p', createdAt: '' };
    },
    GetRecentProjects: [],
    ListFiles: [],
    GetFileStatuses: [],
    GetVoiceCoverMap: {},
    GetVoiceNameMap: {},
  };
  return {
    b,
    /** Another page opens another project. */
    replace: () => {
      open = '/q';
      b.emit('project:opened', { path: '/q', name: 'q' });
    },
    /** The back end renames a stored document and says so (naming the audio folder it moved, if any). */
    rename: (from: string, to: string, audioFolder?: { from: string; to: string }) => {
      docs[to] = docs[from];
      delete docs[from];
      b.emit('file:renamed', { project: '/p', from, to, ...(audioFolder ? { audioFolder } : {}) });
    },
  };
}

const saves = (b: FakeBridge) =>
  b.calls.filter((c) => c.method === 'SaveCellsDelta').map((c) => [c.args[0], JSON.parse(String(c.args[1]))]);

beforeEach(() => {
  resetFile();
  forgetRenames();
  useProject.setState({ project: { path: '/p', name: 'p', createdAt: '' } });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(toast, 'dismiss').mockImplementation(() => 0);
  vi.spyOn(toast, 'error').mockImplementation(() => 0);
});

afterEach(() => vi.restoreAllMocks());

describe('a document renamed while it is open', () => {
  it('takes the new name: a save that left under the old one is sent again, and every later word goes there', async () => {
    const docs: Record<string, Cell[]> = {
      'Q1.txt': [{ id: 'c0', text: 'one', status: 'idle' }],
      'other.txt': [{ id: 'o0', text: 'other', status: 'idle' }],
    };
    const s = store(docs);
    await openFile('Q1.txt');
    // The rename lands (its merge ended) between a save leaving and arriving.
    const save = s.b.answers.SaveCellsDelta as (n: unknown, d: unknown) => unknown;
    s.b.answers.SaveCellsDelta = (n: unknown, d: unknown) => {
      if (n === 'Q1.txt') s.rename('Q1.txt', 'R1.txt');
      return save(n, d);
    };
    updateCellText('c0', 'one two');
    await flushEdits();
    s.b.answers.SaveCellsDelta = save;
    expect(useEditor.getState().currentFile!.fileName).toBe('R1.txt');
    expect(currentName('Q1.txt')).toBe('R1.txt');
    updateCellText('c0', 'one two three');
    // Another document opens: the words are saved first, not dropped.
    await openFile('other.txt');
    expect(docs['R1.txt'][0].text).toBe('one two three');
    expect(saves(s.b).map(([n]) => n)).toEqual(['Q1.txt', 'R1.txt', 'R1.txt']);
    expect(toast.error).not.toHaveBeenCalled();
    expect(useEditor.getState().currentFile!.fileName).toBe('other.txt');
  });

  it('follows a rename made by another page, but not one of another project', async () => {
    const docs: Record<string, Cell[]> = { 'A.txt': [{ id: 'a0', text: 'a', status: 'idle' }] };
    const s = store(docs);
    await openFile('A.txt');
    s.b.emit('file:renamed', { project: '/q', from: 'A.txt', to: 'B.txt' });
    await flush();
    expect(useEditor.getState().currentFile!.fileName).toBe('A.txt');
    expect(currentName('A.txt')).toBe('A.txt');
    s.rename('A.txt', 'B.txt', { from: 'A.txt', to: 'B.txt' });
    await flush();
    expect(useEditor.getState().currentFile!.fileName).toBe('B.txt');
    // A task holding the links a merge answered before the rename finds them in the moved folder.
    expect(currentAudioLink('A.txt', 'A.txt/00001_a.wav')).toBe('B.txt/00001_a.wav');
    updateCellText('a0', 'a b');
    await flushEdits();
    expect(docs['B.txt'][0].text).toBe('a b');
  });
});

describe("the page's project replaced by another page", () => {
  it('keeps the typed words, says so, and saves them once the project is open again', async () => {
    const docs: Record<string, Cell[]> = { 'notes.txt': [{ id: 'c0', text: 'first', status: 'idle' }] };
    const s = store(docs);
    await openFile('notes.txt');
    s.replace();
    const notice = vi.mocked(toast.error).mock.calls.find(([text]) => String(text).includes('another window'));
    expect(notice?.[0]).toBe(
      '"q" was opened in another window, so "p" is no longer open. What you type here is kept in this window, not saved, until you open "p" again.',
    );
    updateCellText('c0', 'first words');
    await expect(flushEdits()).rejects.toThrow(REFUSED);
    expect(docs['notes.txt'][0].text).toBe('first');
    expect(useEditor.getState().currentFile!.cells[0].text).toBe('first words');
    // Asked twice to open another document, the page keeps this one with its words.
    docs['other.txt'] = [{ id: 'o0', text: 'other', status: 'idle' }];
    await openFile('other.txt');
    await openFile('other.txt');
    expect(useEditor.getState().currentFile!.fileName).toBe('notes.txt');
    expect(useEditor.getState().currentFile!.cells[0].text).toBe('first words');
    // "Open it again".
    const action = (notice![1] as unknown as { action: { onClick: () => void } }).action;
    action.onClick();
    await flush(10);
    expect(s.b.calls.find((c) => c.method === 'OpenProject')?.args).toEqual(['/p']);
    expect(docs['notes.txt'][0].text).toBe('first words');
  });

  it('saves the kept words, and withdraws the notice, once another page opens the project again', async () => {
    const docs: Record<string, Cell[]> = { 'notes.txt': [{ id: 'c0', text: 'first', status: 'idle' }] };
    const s = store(docs);
    await openFile('notes.txt');
    s.replace();
    updateCellText('c0', 'first words');
    await expect(flushEdits()).rejects.toThrow(REFUSED);
    expect(docs['notes.txt'][0].text).toBe('first');
    // The other page opens this page's project again; nothing is typed here afterwards.
    await (s.b.answers.OpenProject as (p: unknown) => unknown)('/p');
    s.b.emit('project:opened', { path: '/p', name: 'p' });
    await flush(10);
    expect(docs['notes.txt'][0].text).toBe('first words');
    expect(toast.dismiss).toHaveBeenCalledWith('editor-project-replaced');
  });
});
