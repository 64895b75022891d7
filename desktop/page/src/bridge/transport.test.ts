import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { EventStreamParser, HttpBridge, tokenFromHash } from './transport';
import { normaliseBaseURL, ttsFilePrefix, ttsStreamURL } from './endpoint';

describe('endpoint', () => {
  it.each([
    [
      'http://127.0.0.1:9000//',
      'http://127.0.0.1:9000',
      'ws://127.0.0.1:9000/tts/stream',
      'http://127.0.0.1:9000/file/',
    ],
    [
      'https://tts.example:8443/',
      'https://tts.example:8443',
      'wss://tts.example:8443/tts/stream',
      'https://tts.example:8443/file/',
    ],
  ])('%s', (answer, base, ws, file) => {
    const b = normaliseBaseURL(answer)!;
    expect(b).toBe(base);
    expect(ttsStreamURL(b)).toBe(ws);
    expect(ttsFilePrefix(b)).toBe(file);
  });

  it.each(['', '/', null, 42])('keeps the default for %j', (answer) => {
    expect(normaliseBaseURL(answer)).toBeNull();
  });

  it.each([
    ['#token=abc123', 'abc123'],
    ['token=x&y=1', 'x'],
    ['#other=1', ''],
    ['', ''],
  ])('token of hash %j', (hash, token) => expect(tokenFromHash(hash)).toBe(token));
});

describe('event stream parser', () => {
  it('joins messages split at any point', () => {
    const text = 'data: {"a":1}\n\n: comment\n\ndata: {"b":\ndata: 2}\r\n\r\n';
    for (let cut = 0; cut <= text.length; cut++) {
      const p = new EventStreamParser();
      const out = [...p.push(text.slice(0, cut)), ...p.push(text.slice(cut))];
      expect(out).toEqual(['{"a":1}', '{"b":\n2}']);
    }
  });
});

// A desktop side speaking the bridge protocol on loopback.
let server: http.Server;
let origin = '';
const TOKEN = 'secret-token';
const streams: http.ServerResponse[] = [];
const streamPages: unknown[] = [];

async function waitFor(cond: () => boolean, ms = 3000): Promise<void> {
  const end = Date.now() + ms;
  while (!cond() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
}

function send(res: http.ServerResponse, msg: unknown) {
  res.write(`data: ${JSON.stringify(msg)}\n\n`);
}

beforeAll(async () => {
  server = http.createServer((req, res) => {
    if (req.headers['x-pell-token'] !== TOKEN) {
      res.writeHead(403).end('forbidden');
      return;
    }
    if (req.method === 'GET' && req.url === '/bridge/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': hello\n\n');
      streams.push(res);
      streamPages.push(req.headers['x-pell-page']);
      return;
    }
    if (req.method === 'POST' && req.url === '/bridge/call') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const { id, method, args, project } = JSON.parse(body);
        if (method === 'Missing') {
          res.writeHead(404).end('unknown method Missing');
          return;
        }
        if (method === 'FailBeforeAccepted') {
          // A fast refusal: on a loaded machine its reply can come on the stream
          // before the page has read the call's acceptance.
          send(streams[streams.length - 1], { t: 'reply', id, ok: false, error: 'failed to load file data' });
          setTimeout(() => res.writeHead(202).end(), 100);
          return;
        }
        res.writeHead(202).end();
        const out = streams[streams.length - 1];
        setTimeout(() => {
          if (method === 'Echo') send(out, { t: 'reply', id, ok: true, value: args });
          else if (method === 'Project') send(out, { t: 'reply', id, ok: true, value: project ?? null });
          else if (method === 'Fail')
            send(out, { t: 'reply', id, ok: false, error: 'project changed during audio save' });
          else if (method === 'Void') send(out, { t: 'reply', id, ok: true });
          else if (method === 'Drop') out.destroy();
          else if (method === 'DropThenReply') {
            const before = streams.length;
            out.destroy();
            const wait = setInterval(() => {
              if (streams.length === before) return;
              clearInterval(wait);
              send(streams[streams.length - 1], { t: 'reply', id, ok: true, value: 'kept' });
            }, 10);
          }
        }, 5);
      });
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  streams.forEach((s) => s.destroy());
  await new Promise<void>((r) => server.close(() => r()));
});

describe('bridge client', () => {
  it('answers calls, rejects with the bare error text and delivers events', async () => {
    const b = new HttpBridge({ origin, token: TOKEN, maxBackoffMs: 50 });
    try {
      expect(await b.call('Echo', 'a', 1, { x: true })).toEqual(['a', 1, { x: true }]);
      expect(await b.call('Void')).toBeNull();
      await expect(b.call('Fail')).rejects.toThrow(/^project changed during audio save$/);
      await expect(b.call('Missing')).rejects.toThrow('unknown method Missing');
      const got: unknown[] = [];
      const others: unknown[] = [];
      const off = b.on('tts:status', (p) => got.push(p));
      b.on('other', (p) => others.push(p));
      send(streams[streams.length - 1], { t: 'event', name: 'tts:status', payload: { status: 'ready' } });
      send(streams[streams.length - 1], { t: 'event', name: 'other', payload: 1 });
      await waitFor(() => others.length > 0);
      off();
      send(streams[streams.length - 1], { t: 'event', name: 'tts:status', payload: { status: 'stopped' } });
      // Events arrive in order: once the next one is in, the one before it was delivered or dropped.
      send(streams[streams.length - 1], { t: 'event', name: 'other', payload: 2 });
      await waitFor(() => others.length > 1);
      expect(got).toEqual([{ status: 'ready' }]);
      expect(others).toEqual([1, 2]);
    } finally {
      b.close();
    }
  });

  it('names with every call the project the page has open at that moment, and none without one', async () => {
    let open = '';
    const b = new HttpBridge({ origin, token: TOKEN, maxBackoffMs: 50, project: () => open });
    try {
      expect(await b.call('Project')).toBeNull();
      open = '/home/u/P';
      expect(await b.call('Project')).toBe('/home/u/P');
      open = '/home/u/Q';
      expect(await b.call('Project')).toBe('/home/u/Q');
    } finally {
      b.close();
    }
  });

  it('fails calls in flight whose answer does not come after the stream drops, then reconnects for events', async () => {
    const b = new HttpBridge({ origin, token: TOKEN, maxBackoffMs: 50, lostAfterMs: 300 });
    try {
      const got: unknown[] = [];
      b.on('x', (p) => got.push(p));
      await expect(b.call('Drop')).rejects.toThrow('Bridge connection lost');
      const before = streams.length;
      await waitFor(() => streams.length > before);
      send(streams[streams.length - 1], { t: 'event', name: 'x', payload: 'again' });
      await waitFor(() => got.length > 0);
      expect(got).toEqual(['again']);
      expect(await b.call('Echo', 2)).toEqual([2]);
    } finally {
      b.close();
    }
  });

  it('names its page on every event stream it opens, reconnects included; each page by its own id', async () => {
    const a = new HttpBridge({ origin, token: TOKEN, maxBackoffMs: 50, lostAfterMs: 5000 });
    const b = new HttpBridge({ origin, token: TOKEN, maxBackoffMs: 50 });
    try {
      const from = streamPages.length;
      expect(await a.call('DropThenReply')).toBe('kept');
      await b.call('Void');
      expect(a.pageId).toMatch(/^[0-9a-f]{32}$/);
      expect(b.pageId).toMatch(/^[0-9a-f]{32}$/);
      expect(a.pageId).not.toBe(b.pageId);
      expect(streamPages.slice(from)).toEqual([a.pageId, a.pageId, b.pageId]);
    } finally {
      a.close();
      b.close();
    }
  });

  it('takes an answer kept for the next stream after a reconnect', async () => {
    const b = new HttpBridge({ origin, token: TOKEN, maxBackoffMs: 50, lostAfterMs: 5000 });
    try {
      expect(await b.call('DropThenReply')).toBe('kept');
    } finally {
      b.close();
    }
  });

  it('a refusal that arrives before the call was accepted rejects the call, and nothing else', async () => {
    const b = new HttpBridge({ origin, token: TOKEN, maxBackoffMs: 50 });
    const unhandled: unknown[] = [];
    const note = (e: unknown) => unhandled.push(e);
    process.on('unhandledRejection', note);
    try {
      await expect(b.call('FailBeforeAccepted')).rejects.toThrow(/^failed to load file data$/);
      await new Promise((r) => setTimeout(r, 50));
      expect(unhandled).toEqual([]);
    } finally {
      process.off('unhandledRejection', note);
      b.close();
    }
  });

  it('rejects calls with a wrong token instead of waiting', async () => {
    const b = new HttpBridge({ origin, token: 'wrong', maxBackoffMs: 50 });
    try {
      await expect(b.call('Echo')).rejects.toThrow(/refused \(403\)/);
    } finally {
      b.close();
    }
  });
});
