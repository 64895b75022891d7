import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { initMode, openFile, reparse, resetFile, useEditor } from './editorStore';
import { useProject } from '../workspace/projectStore';
import { useSettings, defaultSettings } from '../settings/settings';
import type { Cell, FileData } from '../bridge/types';

/**
 * The back end's own answers after a script's source changed and was
 * reparsed, as its import test checks them: ReparseFile says a script was
 * found; OpenFile, reading the stored document, has no mode and no mark.
 */
const reparsedScript = JSON.parse(
  readFileSync(new URL('../../../tests/documents/fixtures/reparsed_script_answers.json', import.meta.url), 'utf8'),
) as { ReparseFile: FileData; OpenFile: FileData };

const cells: Cell[] = [
  { id: 'c1', text: 'Edited first paragraph.', status: 'done', audioFile: 'story.txt/00001_Edited fi.mp3' },
  { id: 'c2', text: 'Second.', status: 'idle' },
];

/** A project with one document whose source changed; the answers of the import come from `importing`. */
function bridge(importing: () => unknown, changed: unknown = true) {
  return new FakeBridge({
    OpenFile: (name: unknown) => ({ fileName: name, mode: 'normal', cells: [] }),
    CheckFileChanged: changed,
    GetFileChunk: () => ({ cells, total: cells.length, hasMore: false, audioUrls: {}, audioExists: {} }),
    ReparseFile: importing,
    InitFileMode: (name: unknown, mode: unknown) => ({ fileName: name, mode }),
    DeleteFile: null,
    SaveCellsDelta: null,
    ListFiles: [],
    GetFileStatuses: [],
    GetVoiceCoverMap: {},
    GetVoiceNameMap: {},
  });
}

beforeEach(() => {
  resetFile();
  useProject.setState({ project: { path: '/p', name: 'p' } });
  useSettings.setState({ settings: { ...defaultSettings(), language: 'de' } });
  for (const k of ['info', 'warning', 'error'] as const) vi.spyOn(toast, k).mockImplementation(() => 0);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('reparsing a changed source', () => {
  it('reads the source again first and deletes nothing; a failed import leaves the document as it is', async () => {
    const b = bridge(() => new Error('open /p/story.txt: Permission denied'));
    setBridge(b);
    await openFile('story.txt');
    expect(useEditor.getState().fileChanged).toBe(true);

    await reparse();
    await flush();
    expect(b.count('DeleteFile')).toBe(0);
    expect(b.calls.find((c) => c.method === 'ReparseFile')?.args).toEqual(['story.txt', 'deu+eng']);
    expect(vi.mocked(toast.error)).toHaveBeenCalledWith('open /p/story.txt: Permission denied');
    const s = useEditor.getState();
    expect(s.currentFile?.cells.map((c) => c.id)).toEqual(['c1', 'c2']);
    expect(s.loading).toBe(false);
    expect(s.fileChanged).toBe(false);
    expect(b.count('OpenFile')).toBe(1);
  });

  it('opens the document again once the import succeeded', async () => {
    const b = bridge(() => ({ fileName: 'story.txt', mode: '', cells: [] }));
    setBridge(b);
    await openFile('story.txt');
    await reparse();
    await flush();
    expect(b.calls.map((c) => c.method).filter((m) => m === 'ReparseFile' || m === 'OpenFile')).toEqual([
      'OpenFile',
      'ReparseFile',
      'OpenFile',
    ]);
    expect(vi.mocked(toast.error)).not.toHaveBeenCalled();
    expect(useEditor.getState().loading).toBe(false);
  });

  it('asks the script question again for a script document whose source changed', async () => {
    const b = bridge(() => reparsedScript.ReparseFile);
    // In script mode with its roles before; after the reparse the back end answers as its fixture says.
    let opened = 0;
    b.answers.OpenFile = (name: unknown) =>
      opened++ === 0
        ? { fileName: name, mode: 'script', scriptCapable: true, roles: [{ name: 'Alice', voiceKey: 'v1' }], cells: [] }
        : reparsedScript.OpenFile;
    setBridge(b);
    await openFile('play.txt');
    expect(useEditor.getState().currentFile?.mode).toBe('script');
    await reparse();
    await flush();
    const doc = useEditor.getState().currentFile;
    expect(b.count('InitFileMode')).toBe(0);
    expect([doc?.fileName, doc?.mode, doc?.detectedScript]).toEqual(['play.txt', '', true]);
    expect(vi.mocked(toast.error)).not.toHaveBeenCalled();
    // The answer sets the mode asked for.
    await initMode('script');
    await flush();
    expect(b.calls.find((c) => c.method === 'InitFileMode')?.args.slice(0, 2)).toEqual(['play.txt', 'script']);
  });

  it('names the PDF pages a reparse left out', async () => {
    const b = bridge(() => ({ fileName: 'scan.pdf', mode: '', cells: [], skippedPages: [2, 4] }));
    b.answers.OpenFile = (name: unknown) => ({ fileName: name, mode: 'normal', cells: [] });
    setBridge(b);
    await openFile('scan.pdf');
    await reparse();
    await flush();
    expect(vi.mocked(toast.warning)).toHaveBeenCalledWith(
      'Pages 2 and 4 of the PDF could not be converted and are missing from the document.',
    );
  });

  it('says that a source cannot be read instead of offering to reparse it', async () => {
    const b = bridge(
      () => null,
      () => new Error('cannot read the source file /p/story.txt: Permission denied'),
    );
    setBridge(b);
    await openFile('story.txt');
    const s = useEditor.getState();
    expect(s.fileChanged).toBe(false);
    expect(s.currentFile?.cells.map((c) => c.id)).toEqual(['c1', 'c2']);
    expect(vi.mocked(toast.warning)).toHaveBeenCalledWith(
      'cannot read the source file /p/story.txt: Permission denied',
    );
  });
});
