import { beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { resetFile, useEditor } from '../editor/editorStore';
import { answerOverwrite, importDocument, useImportDialog } from './importDocument';
import { useProject } from '../workspace/projectStore';
import { useSettings } from '../settings/settings';
import { loadLocale } from '../i18n/locales';
import { texts } from '../i18n';

function importBridge(overrides: Record<string, unknown> = {}) {
  return new FakeBridge({
    ImportFileDialog: '/docs/Notes.txt',
    CheckImportConflict: '',
    ImportFileFromPath: (path: unknown) => ({ fileName: String(path).split('/').pop(), mode: '', cells: [] }),
    ImportAsScript: (path: unknown) => ({ fileName: String(path).split('/').pop(), mode: 'script', cells: [] }),
    OpenFile: (name: unknown) => ({ fileName: name, mode: 'normal', cells: [] }),
    CheckFileChanged: false,
    InitFileMode: (name: unknown, mode: unknown) => ({ fileName: name, mode }),
    GetFileChunk: {
      cells: [{ id: 'c1', text: 'one', status: 'idle' }],
      total: 1,
      hasMore: false,
      offset: 0,
      limit: 50,
    },
    ListFiles: [{ name: 'Notes.txt' }],
    GetFileStatuses: [{ fileName: 'Notes.txt', changed: false, inProject: true, fileState: 'included' }],
    GetVoiceCoverMap: {},
    GetVoiceNameMap: {},
    ...overrides,
  });
}

function methods(b: FakeBridge): string[] {
  return b.calls.map((c) => c.method);
}

beforeEach(() => {
  resetFile();
  useImportDialog.setState({ conflictName: null, answer: null });
  useProject.setState({ project: { path: '/p', name: 'p' }, projectFiles: [], fileStatuses: {} });
  useSettings.setState((s) => ({ settings: { ...s.settings, language: 'en' } }));
  vi.restoreAllMocks();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('import road', () => {
  const kinds: { kind: string; dialogKind: string; importCall: string; args: unknown[]; language?: string }[] = [
    { kind: 'txt', dialogKind: 'txt', importCall: 'ImportFileFromPath', args: ['/docs/Notes.txt', 'eng'] },
    {
      kind: 'pdf',
      dialogKind: 'pdf',
      importCall: 'ImportFileFromPath',
      args: ['/docs/Notes.txt', 'chi_tra+eng'],
      language: 'zh-Hant',
    },
    { kind: 'script', dialogKind: 'txt', importCall: 'ImportAsScript', args: ['/docs/Notes.txt'] },
  ];
  it.each(kinds)(
    '$kind: picks with "$dialogKind", imports with $importCall, opens and lists it',
    async ({ kind, dialogKind, importCall, args, language }) => {
      if (language) useSettings.setState((s) => ({ settings: { ...s.settings, language } }));
      const b = importBridge();
      setBridge(b);
      expect(await importDocument(kind)).toBe('imported');
      expect(b.calls[0]).toEqual({ method: 'ImportFileDialog', args: [dialogKind] });
      expect(b.calls.find((c) => c.method === importCall)?.args).toEqual(args);
      const order = methods(b);
      expect(order.indexOf('CheckImportConflict')).toBeLessThan(order.indexOf(importCall));
      expect(order.indexOf(importCall)).toBeLessThan(order.indexOf('OpenFile'));
      const s = useEditor.getState();
      expect([s.currentFile?.fileName, s.selectedCellId, s.loading]).toEqual(['Notes.txt', 'c1', false]);
      expect(useProject.getState().projectFiles.map((f) => f.id)).toEqual(['Notes.txt']);
    },
  );

  // The stored document keeps no mark of a found script: only the import's answer says it.
  it.each([
    ['a script', true, 'no mode chosen, the question asked', ''],
    ['prose', false, 'normal mode set at once', 'normal'],
  ])('opens %s imported from the menu with the import answer', async (_n, found, _what, mode) => {
    const b = importBridge({
      ImportFileFromPath: (path: unknown) => ({
        fileName: String(path).split('/').pop(),
        mode: '',
        cells: [],
        ...(found ? { scriptCapable: true, detectedScript: true, dialogueType: 'dialogue-single-line' } : {}),
      }),
      OpenFile: (name: unknown) => ({ fileName: name, mode: '', cells: [] }),
    });
    setBridge(b);
    expect(await importDocument('txt')).toBe('imported');
    const file = useEditor.getState().currentFile;
    expect([file?.fileName, file?.mode ?? '', file?.detectedScript]).toEqual(['Notes.txt', mode, found]);
    expect(b.count('InitFileMode')).toBe(found ? 0 : 1);
  });

  // A scanned page read without a language the speech server lacks: the user is told which, in their language.
  it.each([
    ['de', ['deu'], ['Deutsch']],
    ['ja', ['jpn', 'xyz'], ['日本語', 'xyz']],
    ['en', [], null],
  ])('names the missing recognition languages of a PDF import in %s', async (language, missing, names) => {
    await loadLocale(language);
    useSettings.setState((s) => ({ settings: { ...s.settings, language } }));
    const warning = vi.spyOn(toast, 'warning');
    const b = importBridge({
      ImportFileDialog: '/docs/Scan.pdf',
      ImportFileFromPath: () => ({
        fileName: 'Scan.pdf',
        mode: '',
        cells: [],
        ...(missing.length ? { missingOcrLanguages: missing } : {}),
      }),
    });
    setBridge(b);
    expect(await importDocument('pdf')).toBe('imported');
    const said = warning.mock.calls.map((c) => c[0]);
    if (names) expect(said).toContain(texts(language).outcomes.ocrLanguagesMissing(names));
    else expect(said).toEqual([]);
  });

  // The script import that finds no script opens the text in normal mode and says so, in the interface language.
  it.each([
    ['de', 'normal', true],
    ['ja', 'normal', true],
    ['en', 'script', false],
  ])('in %s, a script import answered in %s mode says so: %s', async (language, mode, said) => {
    await loadLocale(language);
    useSettings.setState((s) => ({ settings: { ...s.settings, language } }));
    const info = vi.spyOn(toast, 'info');
    const b = importBridge({ ImportAsScript: () => ({ fileName: 'Notes.txt', mode, cells: [] }) });
    setBridge(b);
    expect(await importDocument('script')).toBe('imported');
    const notice = texts(language).dialog.scriptDetected.noScript;
    expect(notice).toBeTruthy();
    if (said) expect(info).toHaveBeenCalledWith(notice);
    else expect(info).not.toHaveBeenCalledWith(notice);
    if (language !== 'en') expect(notice).not.toBe(texts('en').dialog.scriptDetected.noScript);
  });

  it('swallows a cancelled picker: no toast, nothing imported', async () => {
    const error = vi.spyOn(toast, 'error');
    const b = importBridge({ ImportFileDialog: new Error('cancelled') });
    setBridge(b);
    expect(await importDocument('md')).toBe('cancelled');
    expect(methods(b)).toEqual(['ImportFileDialog']);
    expect(error).not.toHaveBeenCalled();
  });

  it('refuses a file name too long for the project in the interface language, before the back end is asked', async () => {
    await loadLocale('pl');
    useSettings.setState((s) => ({ settings: { ...s.settings, language: 'pl' } }));
    const error = vi.spyOn(toast, 'error');
    // 124 two-byte letters and ".txt": 252 bytes, a name the file system allows.
    const b = importBridge({ ImportFileDialog: `/docs/${'ż'.repeat(124)}.txt` });
    setBridge(b);
    expect(await importDocument('txt')).toBe('failed');
    expect(methods(b)).toEqual(['ImportFileDialog']);
    expect(error).toHaveBeenCalledWith(texts('pl').sidebar.nameTooLong);
    expect(texts('pl').sidebar.nameTooLong).not.toBe(texts('en').sidebar.nameTooLong);
  });

  it('asks before overwriting; Cancel ends the road, Overwrite imports the same path as the same kind', async () => {
    const b = importBridge({ CheckImportConflict: 'Notes.txt' });
    setBridge(b);
    const first = importDocument('script');
    await flush();
    expect(useImportDialog.getState().conflictName).toBe('Notes.txt');
    answerOverwrite(false);
    expect(await first).toBe('cancelled');
    expect(b.count('ImportAsScript')).toBe(0);
    expect(useEditor.getState().loading).toBe(false);

    const second = importDocument('script');
    await flush();
    answerOverwrite(true);
    expect(await second).toBe('imported');
    expect(useImportDialog.getState().conflictName).toBeNull();
    expect(b.calls.filter((c) => c.method === 'ImportAsScript').map((c) => c.args)).toEqual([['/docs/Notes.txt']]);
  });

  it('shows the failure of an import and leaves the list and the editor as they were', async () => {
    const error = vi.spyOn(toast, 'error');
    const b = importBridge({ ImportFileFromPath: new Error('source file not found: /docs/Notes.txt') });
    setBridge(b);
    expect(await importDocument('txt')).toBe('failed');
    expect(error).toHaveBeenCalledWith('source file not found: /docs/Notes.txt');
    expect(b.count('OpenFile')).toBe(0);
    expect(b.count('ListFiles')).toBe(0);
    const s = useEditor.getState();
    expect([s.loading, s.conversionProgress, s.currentFile]).toEqual([false, -1, null]);
  });

  it('marks the editor as loading with the file name while the import runs', async () => {
    let release!: () => void;
    const b = importBridge({
      ImportFileFromPath: () => new Promise((r) => (release = () => r({ fileName: 'Notes.txt', cells: [] }))),
    });
    setBridge(b);
    const run = importDocument('txt');
    await flush();
    expect([useEditor.getState().loading, useEditor.getState().loadingFileName]).toEqual([true, 'Notes.txt']);
    release();
    await run;
    expect(useEditor.getState().loading).toBe(false);
  });
});
