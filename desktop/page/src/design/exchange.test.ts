import { afterEach, describe, expect, it, vi } from 'vitest';
import { deleteCandidate, streamCandidates, type Candidate } from './exchange';
import { seedEndpoint } from '../testing/seeds';

const TEXTS = { failed: 'Failed to generate voice', noBody: 'No response body' };

function body(text: string): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      c.enqueue(new TextEncoder().encode(text));
      c.close();
    },
  });
}

afterEach(() => vi.unstubAllGlobals());

describe('streamCandidates', () => {
  it('sends the body with the token and reads candidates and progress', async () => {
    await seedEndpoint('http://127.0.0.1:9876', 'tok');
    const fetchMock = vi.fn(
      async () => new Response(body('{"index":0,"progress":50}\n{"tmp_id":"a","duration":1.5,"index":0}\n')),
    );
    vi.stubGlobal('fetch', fetchMock);
    const got: Candidate[] = [];
    const progress: number[] = [];
    await streamCandidates(
      '/tts/design',
      { engine: 'ostrel' },
      1000,
      new AbortController().signal,
      {
        onCandidate: (c) => got.push(c),
        onProgress: (_, p) => progress.push(p),
      },
      TEXTS,
    );
    expect(got).toEqual([{ tmpId: 'a', duration: 1.5 }]);
    expect(progress).toEqual([50]);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:9876/tts/design');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', 'X-TTS-Auth': 'tok' });
    expect(init.body).toBe('{"engine":"ostrel"}');
  });

  it.each([
    [
      'an engine that is not here',
      () => new Response('Qwen3 engine is not available on this system', { status: 503 }),
      'Failed to generate voice: Qwen3 engine is not available on this system',
    ],
    ['a bare failure', () => new Response('', { status: 500 }), 'Failed to generate voice'],
    ['no body', () => new Response(null, { status: 200 }), 'No response body'],
    [
      'a refused instruction',
      () => new Response(body('{"index":0,"error":"instruct refused"}\n')),
      'Failed to generate voice: instruct refused',
    ],
  ])('refuses %s', async (_, answer, message) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => answer()),
    );
    await expect(
      streamCandidates('/tts/custom', {}, 1000, new AbortController().signal, { onCandidate: () => {} }, TEXTS),
    ).rejects.toThrow(message);
  });

  it('gives up when the headers do not come in time, and on abort', async () => {
    // Like fetch: an aborted signal rejects at once or when it fires.
    const hang = vi.fn(
      (_: string, init: RequestInit) =>
        new Promise<Response>((_, reject) => {
          if (init.signal!.aborted) reject(new Error('aborted'));
          init.signal!.addEventListener('abort', () => reject(new Error('aborted')));
        }),
    );
    vi.stubGlobal('fetch', hang);
    await expect(
      streamCandidates('/tts/design', {}, 20, new AbortController().signal, { onCandidate: () => {} }, TEXTS),
    ).rejects.toThrow('aborted');
    const ctl = new AbortController();
    const run = streamCandidates('/tts/design', {}, 60_000, ctl.signal, { onCandidate: () => {} }, TEXTS);
    ctl.abort();
    await expect(run).rejects.toThrow('aborted');
  });
});

describe('deleteCandidate', () => {
  it('removes the candidate with the token', async () => {
    await seedEndpoint('http://127.0.0.1:9876', 'tok');
    const fetchMock = vi.fn(async () => new Response(''));
    vi.stubGlobal('fetch', fetchMock);
    deleteCandidate('c/1');
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(1));
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:9876/tmp/c%2F1');
    expect(init.method).toBe('DELETE');
    expect(init.headers).toEqual({ 'X-TTS-Auth': 'tok' });
  });
});
