import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { WebSocketServer, WebSocket as NodeWebSocket } from 'ws';
import type { AddressInfo } from 'node:net';
import { setBridge } from '../bridge/call';
import { lockHeld, takeLock } from '../shared/generationLock';
import { player } from '../shared/audioPlayer';
import { FakeBridge } from '../testing/fakeBridge';
import { playOnDemandPreview } from './voiceRules';
import { seedEndpoint, seedManifest } from '../testing/seeds';

vi.mock('sonner', () => ({ toast: { info: vi.fn(), warning: vi.fn() } }));
import { toast } from 'sonner';

let server: WebSocketServer;
let requests = 0;
let samples = [0.1, 0.2];
beforeAll(async () => {
  server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise<void>((r) => server.on('listening', () => r()));
  server.on('connection', (ws) => {
    let n = 0;
    ws.on('message', () => {
      if (++n < 2) return;
      requests++;
      if (samples.length) ws.send(Buffer.from(new Float32Array(samples).buffer));
      ws.send(JSON.stringify({ event: 'done' }));
    });
  });
  vi.stubGlobal('WebSocket', NodeWebSocket);
});
afterAll(async () => {
  vi.unstubAllGlobals();
  await new Promise<void>((r) => server.close(() => r()));
});

let played: string[] = [];
beforeEach(async () => {
  requests = 0;
  samples = [0.1, 0.2];
  played = [];
  await seedEndpoint(`http://127.0.0.1:${(server.address() as AddressInfo).port}`, 't');
  await seedManifest({ models: {} });
  setBridge(new FakeBridge({ GetVoiceFiles: { mode: 'path', voice_key: 'kokoro:af', voice_lang: 'en' } }));
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(player, 'play').mockImplementation((url: string) => void played.push(url));
  vi.mocked(toast.info).mockClear();
  vi.mocked(toast.warning).mockClear();
});
afterEach(() => {
  vi.restoreAllMocks();
  setBridge(null);
});

const base = (over: Partial<Parameters<typeof playOnDemandPreview>[0]> = {}) => ({
  owner: 'library',
  voiceKey: 'kokoro:af_bella',
  lang: 'en',
  engines: { kokoro: 'ok' },
  isActive: () => true,
  setGenerating: vi.fn(),
  ...over,
});

describe('on-demand preview', () => {
  it('generates, plays under the caller and gives the lock back', async () => {
    const p = base();
    expect(await playOnDemandPreview(p)).toBe(true);
    expect(requests).toBe(1);
    expect(played).toHaveLength(1);
    expect(played[0]).toMatch(/^blob:/);
    expect(p.setGenerating).toHaveBeenNthCalledWith(1, true);
    expect(p.setGenerating).toHaveBeenLastCalledWith(false);
    expect(lockHeld()).toBe(false);
  });

  it('refuses while the engine is not running, naming it', async () => {
    expect(await playOnDemandPreview(base({ engines: { kokoro: 'loading' } }))).toBe(false);
    expect(toast.warning).toHaveBeenCalledWith(
      'Cannot generate speech: kokoro engine is not running.',
      expect.anything(),
    );
    expect(requests).toBe(0);
  });

  it('refuses while another operation holds the lock, naming it', async () => {
    const h = takeLock('design')!;
    try {
      expect(await playOnDemandPreview(base())).toBe(false);
      expect(toast.info).toHaveBeenCalledWith('Please wait: voice design is in progress.');
      expect(requests).toBe(0);
    } finally {
      h.release();
    }
  });

  it('plays nothing when no audio came or the caller left', async () => {
    samples = [];
    expect(await playOnDemandPreview(base())).toBe(false);
    samples = [0.3];
    expect(await playOnDemandPreview(base({ isActive: () => false }))).toBe(false);
    expect(played).toHaveLength(0);
    expect(lockHeld()).toBe(false);
  });
});
