import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../bridge/call';
import { toast } from 'sonner';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { useController } from '../shared/controller';
import {
  applySelection,
  cancelDownload,
  onDownloadComplete,
  followDownload,
  startManager,
  toggleModel,
  useManager,
} from './managerStore';

const bridge = new FakeBridge({
  DownloadModel: null,
  ApplyModels: null,
  CancelDownload: null,
  GetModelStatuses: [],
  TrackModelEnableClicked: null,
});

const calls = (m: string) => bridge.calls.filter((c) => c.method === m).map((c) => c.args);

beforeAll(() => {
  setBridge(bridge);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  startManager();
});

beforeEach(() => {
  bridge.calls = [];
  bridge.answers.DownloadModel = null;
  useManager.setState(useManager.getInitialState());
  useManager.setState({ modelDir: '/models', manifest: { defaultMirror: 'huggingface', models: {} } });
  // A speech server with the Kokoro runtime, so that queues can hold two models.
  useController.setState({
    modelDialogOpen: true,
    modelDialogDismissable: false,
    engines: { system: 'ok', 'kokoro-82M': 'ok' },
  });
});

describe('model manager queue', () => {
  it('downloads the selection one after the other and applies it in one call', async () => {
    toggleModel('ostrel');
    toggleModel('kokoro-82M');
    await applySelection();
    expect(useManager.getState().queueInfo).toEqual({ total: 2, current: 1 });
    expect(calls('DownloadModel')).toEqual([
      ['ostrel', 'standard', 'huggingface', '/models', false, false, 'enable_toggle'],
    ]);
    await onDownloadComplete('ostrel');
    expect(useManager.getState().queueInfo).toEqual({ total: 2, current: 2 });
    expect(calls('DownloadModel')[1]).toEqual([
      'kokoro-82M',
      'standard',
      'huggingface',
      '/models',
      true,
      false,
      'enable_toggle',
    ]);
    expect(calls('ApplyModels')).toEqual([]);
    await onDownloadComplete('kokoro-82M');
    expect(calls('ApplyModels')).toEqual([
      [
        [
          { modelId: 'ostrel', tier: 'standard' },
          { modelId: 'kokoro-82M', tier: 'standard' },
        ],
      ],
    ]);
    const s = useManager.getState();
    expect(s.queue.index).toBe(-1);
    expect(s.applying).toBe(true);
    expect(useController.getState().activeModelId).toBe('ostrel');
  });

  it('a model whose engine the server lacks is neither chosen nor downloaded', async () => {
    useController.setState({ engines: { system: 'ok' } });
    toggleModel('kokoro-82M');
    expect(useManager.getState().selected).toEqual(['native']);
    // Left selected from an earlier start: enabling skips it.
    useManager.setState({ selected: ['native', 'qwen3-tts-1.7b', 'ostrel'] });
    await applySelection();
    expect(calls('DownloadModel').map((c) => c[0])).toEqual(['ostrel']);
    expect(useManager.getState().queueInfo).toEqual({ total: 1, current: 1 });
  });

  it('only native applies the empty list without downloads', async () => {
    await applySelection();
    expect(calls('DownloadModel')).toEqual([]);
    expect(calls('ApplyModels')).toEqual([[[]]]);
    expect(useController.getState().modelDialogOpen).toBe(false);
  });

  it('a cancel ends the queue and nothing is applied', async () => {
    toggleModel('ostrel');
    toggleModel('kokoro-82M');
    await applySelection();
    await cancelDownload();
    expect(calls('CancelDownload')).toEqual([['ostrel']]);
    const s = useManager.getState();
    expect(s.queueInfo).toBeNull();
    expect(s.downloadingModelId).toBeNull();
    await onDownloadComplete('ostrel'); // a late completion of the cancelled download applies nothing
    expect(calls('ApplyModels')).toEqual([]);
  });

  it('a download error mid-queue ends it without applying and shows the text', async () => {
    toggleModel('ostrel');
    toggleModel('kokoro-82M');
    await applySelection();
    followDownload({ active: true, pct: 40, file: 'a', idx: 1, total: 2, error: null, retryMsg: null });
    expect(useManager.getState().modelProgress.ostrel).toEqual({ pct: 40, idx: 1, total: 2 });
    followDownload({ active: false, pct: 40, file: 'a', idx: 1, total: 2, error: 'HTTP 404', retryMsg: null });
    const s = useManager.getState();
    expect(s.error).toBe('HTTP 404');
    expect(s.queue.index).toBe(-1);
    expect(s.modelProgress.ostrel).toBeUndefined();
    expect(calls('ApplyModels')).toEqual([]);
  });

  it('a failed download names the model by its label', async () => {
    toggleModel('ostrel');
    await applySelection();
    followDownload({ active: false, pct: 0, file: '', idx: 0, total: 0, error: 'HTTP 404', retryMsg: null });
    const last = toast.getHistory().at(-1) as { title?: unknown; type?: string };
    expect(last).toMatchObject({ type: 'error', title: 'Download of Ostrel failed. Please try again.' });
  });

  it('a refused start shows the refusal and ends the queue', async () => {
    bridge.answers.DownloadModel = new Error('no model mirror is configured');
    toggleModel('ostrel');
    await applySelection();
    await flush();
    const s = useManager.getState();
    expect(s.error).toBe('no model mirror is configured');
    expect(s.queueInfo).toBeNull();
  });
});
