import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../bridge/call';
import { FakeBridge, flush } from '../testing/fakeBridge';
import {
  ERR_CLOSED_NO_AUDIO,
  ERR_IDLE,
  ERR_SERVER_LOST,
  ERR_SOCKET,
  ERR_STREAM_BROKEN,
  generateCellAudio,
  lostTheServer,
} from './streamClient';
import { noteServerLoss } from '../shared/serverCrashes';
import { seedEndpoint, seedManifest } from '../testing/seeds';
import { loopbackSpeechServer, pcm, type Script } from '../testing/loopbackSpeechServer';

const srv = loopbackSpeechServer();

let bridge: FakeBridge;
beforeEach(async () => {
  srv.received = [];
  await seedEndpoint(srv.url, 'tok-1');
  await seedManifest({ models: { 'qwen3-tts-0.6b': { languages: ['en', 'zh'] }, ostrel: { languages: ['en'] } } });
  bridge = new FakeBridge({
    GetManifest: { models: {} },
    GetVoiceFiles: (key: unknown) =>
      key === 'qwen3:inline'
        ? {
            mode: 'inline',
            voice_key: 'qwen3:inline',
            voice_json_content: '{"v":1}',
            default_voice_base64: 'AAAA',
            voice_lang: 'en',
          }
        : key === 'qwen3:missing'
          ? new Error('voice not found')
          : key === 'qwen3:null'
            ? null
            : { mode: 'path', voice_key: '', voice_json: '/v/a.json', voice_lang: 'zh' },
    TrackTTSGeneration: null,
  });
  setBridge(bridge);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setBridge(null);
  vi.restoreAllMocks();
});

const TEXT = 'The quick brown fox jumps over the lazy dog near the river bank.';

describe('speech synthesis client', () => {
  it('sends the token first, then the request, and collects the blocks in order', async () => {
    srv.script = (ws) => {
      ws.send(JSON.stringify({ event: 'progress', pct: 40 }));
      ws.send(pcm([0.1, 0.2]));
      ws.send(JSON.stringify({ event: 'something-else' }));
      ws.send(pcm([0.3]));
      ws.send(JSON.stringify({ event: 'done' }));
    };
    const progress: number[] = [];
    const r = await generateCellAudio({
      text: `**${TEXT}**`,
      voiceKey: 'qwen3:Vivian',
      onProgress: (p) => progress.push(p),
    });
    expect(r.totalSamples).toBe(3);
    expect(r.chunks.map((c) => Array.from(c).map((x) => +x.toFixed(1)))).toEqual([[0.1, 0.2], [0.3]]);
    expect(progress).toEqual([40]);
    expect(srv.received[0].auth).toEqual({ auth: 'tok-1' });
    expect(srv.received[0].request).toEqual({
      text: TEXT,
      language: 'en',
      voice_key: 'qwen3:Vivian',
      voice_lang: 'zh',
      voice_json: '/v/a.json',
      default_voice: '',
    });
  });

  it('sends inline voice files as contents', async () => {
    srv.script = (ws) => {
      ws.send(pcm([0.5]));
      ws.send(JSON.stringify({ event: 'done' }));
    };
    await generateCellAudio({ text: TEXT, voiceKey: 'qwen3:inline' });
    expect(srv.received[0].request).toEqual({
      text: TEXT,
      language: 'en',
      voice_key: 'qwen3:inline',
      voice_lang: 'en',
      voice_json_content: '{"v":1}',
      default_voice_base64: 'AAAA',
    });
  });

  it('sends a system voice by its key without files and never asks for them', async () => {
    srv.script = (ws) => ws.send(JSON.stringify({ event: 'done' }));
    const r = await generateCellAudio({ text: TEXT, voiceKey: 'system:en_US:Alex' });
    expect(r.totalSamples).toBe(0);
    expect(srv.received[0].request).toEqual({
      text: TEXT,
      language: 'en',
      voice_key: 'system:en_US:Alex',
      voice_lang: '',
    });
    expect(bridge.count('GetVoiceFiles')).toBe(0);
  });

  it('sends a heading the identifier cannot place in the language of its system voice', async () => {
    srv.script = (ws) => {
      ws.send(pcm([0.1]));
      ws.send(JSON.stringify({ event: 'done' }));
    };
    const r = await generateCellAudio({ text: 'Koniec', voiceKey: 'system:pl_PL:Zosia' });
    expect(r.unsupportedLanguage).toBeUndefined();
    expect(srv.received[0].request).toMatchObject({ text: 'Koniec', language: 'pl' });
    expect(console.warn).not.toHaveBeenCalled();
  });

  it('marks an unsupported language and sends English', async () => {
    srv.script = (ws) => {
      ws.send(pcm([0.1]));
      ws.send(JSON.stringify({ event: 'done' }));
    };
    const dutch =
      'De kinderen speelden de hele middag in de tuin terwijl hun ouders op het terras zaten en koffie dronken.';
    const r = await generateCellAudio({ text: dutch, voiceKey: 'qwen3:Vivian' });
    expect(r.unsupportedLanguage).toBe('Dutch');
    expect(srv.received[0].request.language).toBe('en');
    expect(console.warn).toHaveBeenCalledWith(
      '[TTS] Unsupported language detected: Dutch. Generating with English fallback.',
    );
  });

  it.each<[string, Script, string]>([
    ['a text frame with error', (ws) => ws.send(JSON.stringify({ error: 'engine exploded' })), 'engine exploded'],
    [
      'an error event with message',
      (ws) => ws.send(JSON.stringify({ event: 'error', message: 'bad voice' })),
      'bad voice',
    ],
    ['an error event without message', (ws) => ws.send(JSON.stringify({ event: 'error' })), 'TTS generation failed'],
    ['a close without audio', (ws) => ws.close(), ERR_CLOSED_NO_AUDIO],
    ['a dropped connection without audio', (ws) => ws.terminate(), ERR_CLOSED_NO_AUDIO],
    [
      'an error after some audio',
      (ws) => {
        ws.send(pcm([0.2]));
        ws.send(JSON.stringify({ error: 'late failure' }));
      },
      'late failure',
    ],
  ])('rejects on %s', async (_name, s, message) => {
    srv.script = s;
    await expect(generateCellAudio({ text: TEXT, voiceKey: 'qwen3:Vivian' })).rejects.toThrow(message);
  });

  // After some audio and without "done": a proper close keeps the audio, a
  // connection that breaks (no close handshake) fails and hands back nothing.
  it.each<[string, Script, number | string]>([
    ['a clean close', (ws) => ws.close(), 2],
    ['a clean close with a reason', (ws) => ws.close(1000, 'finished early'), 2],
    [
      'a socket destroyed',
      (ws) => (ws as unknown as { _socket: { destroy(): void } })._socket.destroy(),
      ERR_STREAM_BROKEN,
    ],
    [
      'a reset connection',
      (ws) => (ws as unknown as { _socket: { resetAndDestroy(): void } })._socket.resetAndDestroy(),
      ERR_STREAM_BROKEN,
    ],
    ['a terminated stream', (ws) => ws.terminate(), ERR_STREAM_BROKEN],
  ])('after audio without "done", %s', async (_name, end, outcome) => {
    srv.script = (ws) => {
      ws.send(pcm([0.1, 0.1]));
      // Only once the audio has gone out, as a server does.
      ws.send(JSON.stringify({ event: 'progress', pct: 50 }), () => end(ws, {}));
    };
    const p = generateCellAudio({ text: TEXT, voiceKey: 'qwen3:Vivian' });
    if (typeof outcome === 'number') expect((await p).totalSamples).toBe(outcome);
    else await expect(p).rejects.toThrow(outcome);
  });

  // The page hears of a crash and restarts the server before it reads the
  // broken stream's end: the server then answers ready, yet this stream lost it.
  it('takes a stream that broke off while the server was heard going away as a lost server', async () => {
    bridge.answers.GetTTSServerStatus = { status: 'ready' };
    srv.script = (ws) => {
      ws.send(pcm([0.1, 0.1]), () => {
        noteServerLoss();
        (ws as unknown as { _socket: { destroy(): void } })._socket.destroy();
      });
    };
    const err = await generateCellAudio({ text: TEXT, voiceKey: 'qwen3:Vivian' }).then(
      () => null,
      (e: Error) => e,
    );
    expect(err?.message).toBe(ERR_SERVER_LOST);
    expect(await lostTheServer(err!.message)).toBe(true);
    // Without a loss heard, a server that answers ready dropped this stream alone.
    expect(await lostTheServer(ERR_STREAM_BROKEN)).toBe(false);
  });

  it('lets the first outcome decide: frames after "done" change nothing', async () => {
    srv.script = (ws) => {
      ws.send(pcm([0.1]));
      ws.send(JSON.stringify({ event: 'done' }));
      ws.send(JSON.stringify({ error: 'too late' }));
    };
    const r = await generateCellAudio({ text: TEXT, voiceKey: 'qwen3:Vivian' });
    expect(r.totalSamples).toBe(1);
  });

  it('drops a trailing partial sample of an odd-sized frame', async () => {
    srv.script = (ws) => {
      ws.send(Buffer.concat([pcm([0.25]), Buffer.from([1, 2])]));
      ws.send(JSON.stringify({ event: 'done' }));
    };
    const r = await generateCellAudio({ text: TEXT, voiceKey: 'qwen3:Vivian' });
    expect(Array.from(r.chunks[0])).toEqual([0.25]);
  });

  it('rejects "WebSocket error" when no server listens', async () => {
    await seedEndpoint('http://127.0.0.1:1', 'tok', bridge);
    await expect(generateCellAudio({ text: TEXT, voiceKey: 'system:en' })).rejects.toThrow(ERR_SOCKET);
  });

  it.each([
    ['| a | b |\n|---|---|\n| 1 | 2 |', 'Empty text'],
    ['   ', 'Empty text'],
  ])('refuses %j before any connection', async (text, message) => {
    await expect(generateCellAudio({ text, voiceKey: 'qwen3:Vivian' })).rejects.toThrow(message);
    expect(srv.received).toHaveLength(0);
  });

  it.each(['qwen3:missing', 'qwen3:null'])('rejects an unknown voice %s without a connection', async (key) => {
    await expect(generateCellAudio({ text: TEXT, voiceKey: key })).rejects.toThrow(`Voice not found: ${key}`);
    expect(srv.received).toHaveLength(0);
  });

  it('gives up on a server that goes silent', async () => {
    srv.script = (ws) => ws.send(JSON.stringify({ event: 'progress', pct: 10 }));
    await expect(generateCellAudio({ text: TEXT, voiceKey: 'qwen3:Vivian', idleTimeoutMs: 150 })).rejects.toThrow(
      ERR_IDLE,
    );
  });

  it('ends the request when cancelled', async () => {
    const asked = new Promise<void>((r) => (srv.script = () => r()));
    const ac = new AbortController();
    const p = generateCellAudio({ text: TEXT, voiceKey: 'qwen3:Vivian', signal: ac.signal });
    await asked;
    ac.abort();
    await expect(p).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('reports usage of a request that names a flow', async () => {
    srv.script = (ws) => {
      ws.send(pcm([0.1, 0.2, 0.3]));
      ws.send(JSON.stringify({ event: 'done' }));
    };
    await generateCellAudio({ text: `# ${TEXT}`, voiceKey: 'kokoro:af_bella', trackingFlow: 'paragraph' });
    srv.script = (ws) => ws.send(JSON.stringify({ error: 'boom' }));
    await expect(generateCellAudio({ text: TEXT, voiceKey: 'system:en_US', trackingFlow: 'file' })).rejects.toThrow(
      'boom',
    );
    await flush();
    const reports = bridge.calls.filter((c) => c.method === 'TrackTTSGeneration').map((c) => c.args);
    expect(reports[0].slice(0, 9)).toEqual([
      'paragraph',
      'ai',
      'kokoro',
      'kokoro-82M',
      true,
      TEXT.length + 2,
      TEXT.length,
      'en',
      '',
    ]);
    expect(reports[1]).toEqual([
      'file',
      'native',
      'system',
      'native',
      false,
      TEXT.length,
      TEXT.length,
      'en',
      'boom',
      0,
    ]);
  });
});
