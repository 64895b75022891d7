import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ttsToken } from '../bridge/endpoint';
import { FakeBridge, flush } from '../testing/fakeBridge';
import {
  CLOSE_SAVE_LIMIT_MS,
  handleCloseRequest,
  restartServer,
  setConversionActive,
  setStatus,
  useController,
  waitForServerReady,
} from '../shared/controller';
import { onboardingCheck, startController, updateCheck } from './start';
import { takeLock } from '../shared/generationLock';
import { seedEndpoint } from '../testing/seeds';
import { toast } from 'sonner';
import { resetFile, saveCells, updateCellText, useEditor } from '../editor/editorStore';
import type { CellDelta } from '../bridge/types';

const initial = useController.getState();
let clock = 1_000_000;
let tokenNo = 0;

const bridge = new FakeBridge({
  GetTTSServerStatus: { status: 'loading', engines: { kokoro: 'loading' } },
  GetTTSToken: () => `tok-${++tokenNo}`,
  RestartTTSServer: null,
  AllowClose: null,
  GetAppSettings: { language: 'en' },
  GetModelStatuses: [{ modelId: 'kokoro-82M', installedDicts: { zh: true, ja: false } }],
  IsOnboarded: true,
  GetModelConfigs: [{ activeModelId: 'kokoro-82M', activeTier: 'standard', mirror: 'huggingface' }],
  CheckResources: { modelsMissing: ['kokoro-82M'], requiresMissing: [], shareMissing: false },
  CheckForUpdates: {
    hasUpdate: true,
    newVersion: '2.0.0',
    description: 'new',
    forceUpdate: false,
    appUrl: 'https://x/y',
  },
  GetModelConfig: { activeModelId: 'kokoro-82M', activeTier: 'standard', mirror: 'huggingface' },
  GetManifest: { models: {} },
  TrackModelDialogShown: null,
  GetStartProblems: [
    { kind: 'catalogueDamaged', file: '/data/dravik_tts.db', reason: 'file is not a database' },
    { kind: 'settingsDamaged', file: '/data/settings.json', reason: 'it is not valid JSON' },
  ],
});
/** The errors shown while the controller started. */
let startToasts: unknown[][] = [];

beforeAll(async () => {
  await seedEndpoint('http://127.0.0.1:9876', '', bridge);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  const shown = vi.spyOn(toast, 'error').mockImplementation(() => 0);
  startController();
  await flush(10);
  startToasts = shown.mock.calls.map((c) => [...c]);
  shown.mockRestore();
});

beforeEach(async () => {
  await seedEndpoint('http://127.0.0.1:9876', '', bridge);
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(clock);
  bridge.answers.RestartTTSServer = null;
  bridge.answers.IsOnboarded = true;
});
afterEach(() => {
  useController.setState(initial, true);
  bridge.calls = [];
});

describe('start', () => {
  it('takes the first status from the query, the dictionaries, the model and the forced model manager', () => {
    // Recorded by the beforeAll start; the state was reset after the first test only.
    expect(bridge.calls.length).toBeGreaterThan(0);
    const s = useController.getState();
    expect(s.status).toBe('starting');
    expect(s.engines).toEqual({ kokoro: 'loading' });
    expect(s.kokoroDicts).toEqual({ zh: true, ja: false });
    expect(s.activeModelId).toBe('kokoro-82M');
    expect(s.modelDialogOpen).toBe(true);
    expect(s.modelDialogDismissable).toBe(false);
    expect(bridge.calls.find((c) => c.method === 'TrackModelDialogShown')?.args).toEqual(['init_upgrade']);
    expect(s.updateInfo).toEqual({ version: '2.0.0', description: 'new', forceUpdate: false, appUrl: 'https://x/y' });
  });

  it('names a damaged catalogue and settings file that the start found, until dismissed', () => {
    expect(startToasts).toEqual([
      [
        'The voice catalogue /data/dravik_tts.db is damaged (file is not a database). It was kept as it is; until it is repaired or moved aside, only the built-in voices can be used.',
        { duration: Infinity },
      ],
      [
        'Your settings file /data/settings.json could not be read (it is not valid JSON). The default settings are in use; when you change a setting, the old file is kept beside it as a .damaged copy.',
        { duration: Infinity },
      ],
    ]);
  });

  it('says where the bytes of a damaged state file were kept when a change replaced it', async () => {
    const shown = vi.spyOn(toast, 'error').mockImplementation(() => 0);
    bridge.emit('file:damaged', {
      file: '/p/.dravik_tts/ignore.json',
      keptAs: '/p/.dravik_tts/ignore.json.damaged',
      reason: 'it is not valid JSON',
    });
    await flush();
    expect(shown.mock.calls).toEqual([
      [
        '/p/.dravik_tts/ignore.json could not be read (it is not valid JSON). Its contents were kept as /p/.dravik_tts/ignore.json.damaged, and a new file was written in its place.',
        { duration: Infinity },
      ],
    ]);
    shown.mockRestore();
  });

  it.each<[string, unknown, boolean, string | undefined, boolean]>([
    ['a new user', false, true, 'init_new_user', true],
    ['a failed check', new Error('db'), false, 'init_error', false],
  ])('opens the model manager for %s', async (_n, answer, dismissable, source, goOn) => {
    bridge.answers.IsOnboarded = answer;
    expect(await onboardingCheck()).toBe(goOn);
    expect(useController.getState()).toMatchObject({ modelDialogOpen: true, modelDialogDismissable: dismissable });
    await flush();
    expect(bridge.calls.filter((c) => c.method === 'TrackModelDialogShown').map((c) => c.args[0])).toEqual([source]);
  });

  it('keeps quiet about a failed update check', async () => {
    bridge.answers.CheckForUpdates = new Error('offline');
    await updateCheck();
    expect(useController.getState().updateInfo).toBeNull();
  });
});

describe('status events', () => {
  it('follows the server and fetches the token again on every "ready"', async () => {
    bridge.emit('tts:status', { status: 'ready', engines: { 'qwen3-tts-1.7b': 'ok' } });
    await flush();
    expect(useController.getState()).toMatchObject({ status: 'ready', engines: { 'qwen3-tts-1.7b': 'ok' } });
    const t1 = ttsToken();
    bridge.emit('tts:status', { status: 'stopped' });
    expect(useController.getState()).toMatchObject({ status: 'offline', engines: {} });
    bridge.emit('tts:status', { status: 'weird' });
    expect(useController.getState().status).toBe('offline');
    bridge.emit('tts:status', { status: 'ready' });
    await flush();
    expect(useController.getState().engines).toEqual({});
    expect(ttsToken()).not.toBe(t1);
    expect(ttsToken()).toMatch(/^tok-\d+$/);
  });

  it('raises the voice refresh key on each change to "ready"', () => {
    const k = useController.getState().voiceLibRefreshKey;
    bridge.emit('tts:status', { status: 'ready' });
    bridge.emit('tts:status', { status: 'ready' });
    expect(useController.getState().voiceLibRefreshKey).toBe(k + 1);
  });

  it('follows download events', () => {
    bridge.emit('model:download-progress', { overallPct: 42, fileName: 'a.gguf', fileIndex: 2, fileCount: 5 });
    expect(useController.getState().downloadState).toMatchObject({
      active: true,
      pct: 42,
      file: 'a.gguf',
      idx: 2,
      total: 5,
    });
    bridge.emit('model:download-retry', { attempt: 1, maxAttempts: 2, file: 'a.gguf' });
    expect(useController.getState().downloadState.retryMsg).toBe('Connection failed (attempt 1/2), retrying a.gguf...');
    bridge.emit('model:download-error', { message: 'pack failed' });
    expect(useController.getState().downloadState).toMatchObject({
      active: false,
      error: 'pack failed',
      retryMsg: null,
    });
    bridge.emit('model:download-error', {});
    expect(useController.getState().downloadState.error).toBe('Failed to download');
  });

  it('opens the settings at the named section', () => {
    bridge.emit('settings:open', 'shortcuts');
    expect(useController.getState()).toMatchObject({ settingsDialogOpen: true, settingsSection: 'shortcuts' });
    bridge.emit('settings:open', 'other');
    expect(useController.getState().settingsSection).toBe('about');
  });
});

describe('crash recovery', () => {
  it('restarts three times within 180 s, then shows the limit and stops restarting', async () => {
    for (let i = 0; i < 3; i++) {
      setStatus('ready');
      vi.setSystemTime((clock += 1000));
      bridge.emit('tts:status', { status: 'error' });
      await flush();
      expect(useController.getState()).toMatchObject({ showTtsCrashDialog: true, status: 'starting' });
    }
    expect(bridge.count('RestartTTSServer')).toBe(3);
    bridge.emit('tts:status', { status: 'failed' });
    await flush();
    expect(useController.getState()).toMatchObject({
      showTtsCrashDialog: false,
      ttsCrashLimitExceeded: true,
      status: 'error',
    });
    expect(bridge.count('RestartTTSServer')).toBe(3);
  });

  it('counts an error more than 180 s after the first afresh', async () => {
    const t0 = clock;
    for (const dt of [0, 60_000, 120_000, 181_000]) {
      vi.setSystemTime((clock = t0 + dt));
      setStatus('ready');
      setStatus('error');
    }
    await flush();
    expect(useController.getState().ttsCrashLimitExceeded).toBe(false);
    expect(useController.getState().crashTimes).toHaveLength(3);
  });

  it('hides the dialogs on "ready" and counts the waiting seconds', async () => {
    vi.useFakeTimers();
    try {
      setStatus('ready');
      setStatus('error');
      vi.advanceTimersByTime(3100);
      expect(useController.getState().ttsRestartSeconds).toBe(3);
      setStatus('ready');
      expect(useController.getState()).toMatchObject({ showTtsCrashDialog: false, ttsCrashLimitExceeded: false });
    } finally {
      vi.useRealTimers();
    }
  });

  it('turns a refused restart into another error', async () => {
    bridge.answers.RestartTTSServer = new Error('tts: app is shutting down');
    restartServer();
    await flush();
    expect(useController.getState().status).not.toBe('starting');
    expect(bridge.count('RestartTTSServer')).toBeGreaterThanOrEqual(2);
  });

  it('only asks a server it did not start again instead of launching one', async () => {
    await seedEndpoint('http://127.0.0.1:9999', 'old', bridge);
    bridge.answers.GetTTSServerStatus = { status: 'ready', engines: { system: 'ok' } };
    setStatus('ready');
    setStatus('error');
    await flush(10);
    expect(bridge.count('RestartTTSServer')).toBe(0);
    expect(bridge.count('GetTTSServerStatus')).toBe(1);
    expect(useController.getState()).toMatchObject({
      status: 'ready',
      engines: { system: 'ok' },
      showTtsCrashDialog: false,
    });
    expect(ttsToken()).toMatch(/^tok-/);
  });
});

describe('close protocol', () => {
  it('closes at once when nothing runs', async () => {
    setStatus('ready');
    bridge.emit('window:close-request', null);
    await flush();
    expect(bridge.count('AllowClose')).toBe(1);
  });

  it('refuses while a generation holds the lock', async () => {
    const h = takeLock('project-file')!;
    try {
      handleCloseRequest();
      await flush();
      expect(useController.getState().cannotExitOpen).toBe(true);
      expect(bridge.count('AllowClose')).toBe(0);
    } finally {
      h.release();
    }
    await flush();
    expect(bridge.count('AllowClose')).toBe(0);
  });

  it('refuses while a document converts', async () => {
    setConversionActive(true);
    handleCloseRequest();
    await flush();
    expect(bridge.count('AllowClose')).toBe(0);
    expect(useController.getState().closingDialogOpen).toBe(false);
  });

  it('waits for "ready" while the server starts, and for a generation that began meanwhile', async () => {
    setStatus('starting');
    handleCloseRequest();
    expect(useController.getState().closingDialogOpen).toBe(true);
    const h = takeLock('project')!;
    setStatus('ready');
    await flush();
    expect(bridge.count('AllowClose')).toBe(0);
    h.release();
    await flush();
    expect(useController.getState().closingDialogOpen).toBe(false);
    expect(bridge.count('AllowClose')).toBe(1);
  });

  it('stops waiting when the starting server fails', async () => {
    setStatus('starting');
    handleCloseRequest();
    bridge.emit('tts:status', { status: 'error' });
    await flush();
    expect(bridge.count('AllowClose')).toBe(1);
  });
});

describe('close protocol with an edit typed just before', () => {
  const order = () => bridge.calls.map((c) => c.method).filter((m) => m === 'SaveCellsDelta' || m === 'AllowClose');
  const savedTexts = () =>
    bridge.calls
      .filter((c) => c.method === 'SaveCellsDelta')
      .map((c) => (JSON.parse(String(c.args[1])) as CellDelta).updated.map((u) => u.text));

  beforeEach(() => {
    vi.spyOn(toast, 'error').mockImplementation(() => 0);
    bridge.answers.SaveCellsDelta = null;
    resetFile();
    useEditor.setState({
      currentFile: { fileName: 'A.txt', mode: 'normal', cells: [{ id: 'a1', text: 'Hello', status: 'idle' }] },
    });
    updateCellText('a1', 'Hello w0');
    setStatus('ready');
  });
  afterEach(() => {
    resetFile();
    vi.mocked(toast.error).mockRestore();
  });

  it.each<[string, unknown, boolean]>([
    ['a close request while idle', null, false],
    ['a quit signal while a generation runs', { quitting: true }, true],
  ])('%s saves the edit, then allows the close', async (_name, payload, busy) => {
    const h = busy ? takeLock('project-file') : null;
    try {
      bridge.emit('window:close-request', payload);
      await flush();
    } finally {
      h?.release();
    }
    expect(order()).toEqual(['SaveCellsDelta', 'AllowClose']);
    expect(savedTexts()).toEqual([['Hello w0']]);
    expect(useController.getState().cannotExitOpen).toBe(false);
  });

  it('waits for a save under way before it allows the close', async () => {
    let release!: () => void;
    bridge.answers.SaveCellsDelta = () => new Promise<null>((r) => (release = () => r(null)));
    void saveCells();
    bridge.emit('window:close-request', null);
    await flush();
    expect(order()).toEqual(['SaveCellsDelta']);
    release();
    await flush();
    expect(order()).toEqual(['SaveCellsDelta', 'AllowClose']);
  });

  it('keeps the window with the error when saving fails; closing again quits', async () => {
    bridge.answers.SaveCellsDelta = new Error('failed to save file data: disk full');
    bridge.emit('window:close-request', null);
    await flush();
    expect(order()).toEqual(['SaveCellsDelta']);
    expect(toast.error).toHaveBeenCalledWith(
      "Couldn't save your last edits: failed to save file data: disk full. Close again to quit without them.",
      expect.anything(),
    );
    bridge.emit('window:close-request', null);
    await flush();
    expect(order()).toEqual(['SaveCellsDelta', 'SaveCellsDelta', 'AllowClose']);
    expect(savedTexts()).toEqual([['Hello w0'], ['Hello w0']]);
  });

  it('counts a save that does not finish in time as failed; closing again quits', async () => {
    let release!: () => void;
    bridge.answers.SaveCellsDelta = () => new Promise<null>((r) => (release = () => r(null)));
    vi.useFakeTimers();
    try {
      bridge.emit('window:close-request', null);
      await vi.advanceTimersByTimeAsync(CLOSE_SAVE_LIMIT_MS - 1);
      expect(toast.error).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(toast.error).toHaveBeenCalledWith(
        "Couldn't save your last edits: saving took longer than 10 s. Close again to quit without them.",
        expect.anything(),
      );
      bridge.emit('window:close-request', null);
      await vi.advanceTimersByTimeAsync(CLOSE_SAVE_LIMIT_MS);
      expect(order()).toEqual(['SaveCellsDelta', 'AllowClose']);
    } finally {
      release();
      vi.useRealTimers();
    }
  });

  it('never allows a quit whose save fails, and says the edits are lost (the shell quits by itself)', async () => {
    bridge.answers.SaveCellsDelta = new Error('disk full');
    bridge.emit('window:close-request', { quitting: true });
    await flush();
    expect(order()).toEqual(['SaveCellsDelta']);
    expect(toast.error).toHaveBeenCalledTimes(1);
    expect(toast.error).toHaveBeenCalledWith(
      "Couldn't save your last edits: disk full. The app is quitting without them.",
      expect.anything(),
    );
  });

  it('names this page when it allows the close, so that the program waits for its other pages', async () => {
    bridge.pageId = 'page-1';
    try {
      bridge.emit('window:close-request', null);
      await flush();
    } finally {
      bridge.pageId = undefined;
    }
    expect(bridge.calls.filter((c) => c.method === 'AllowClose').map((c) => c.args)).toEqual([['page-1']]);
  });
});

describe('waiting for the server after a loss', () => {
  it('answers true on the next "ready", with the new token fetched', async () => {
    setStatus('starting');
    const before = bridge.count('GetTTSToken');
    const wait = waitForServerReady({ timeoutMs: 5000 });
    bridge.emit('tts:status', { status: 'ready' });
    expect(await wait).toBe(true);
    expect(bridge.count('GetTTSToken')).toBeGreaterThan(before);
  });

  it.each<[string, (ac: AbortController) => void]>([
    ['is cancelled', (ac) => ac.abort()],
    ['sees recovery give up', () => useController.setState({ ttsCrashLimitExceeded: true })],
    ['times out', () => {}],
  ])('answers false when it %s', async (_n, act) => {
    setStatus('starting');
    const ac = new AbortController();
    const wait = waitForServerReady({ timeoutMs: 100, signal: ac.signal });
    act(ac);
    expect(await wait).toBe(false);
  });
});
