// A speech server on loopback for tests of the streamed synthesis: it takes a
// stream's two opening messages (the token, then the request) and answers with
// the test's current script.
import { afterAll, beforeAll, vi } from 'vitest';
import { WebSocketServer, WebSocket as NodeWebSocket, type RawData } from 'ws';
import type { AddressInfo } from 'node:net';

export type Script = (ws: NodeWebSocket, request: Record<string, unknown>, auth?: unknown) => void;

export interface LoopbackSpeechServer {
  /** The address to seed as the speech server's endpoint. */
  readonly url: string;
  /** Answers each request; tests replace it. */
  script: Script;
  /** Every stream's opening messages, in arrival order. */
  received: { auth: unknown; request: Record<string, unknown> }[];
  /** The requests alone. */
  readonly requests: Record<string, unknown>[];
}

/** Little-endian float samples, as the server streams them. */
export function pcm(values: number[] | number): Buffer {
  const samples = typeof values === 'number' ? new Array<number>(values).fill(0.25) : values;
  return Buffer.from(new Float32Array(samples).buffer);
}

/** A script that speaks 240 samples and ends the stream. */
export const speak: Script = (ws) => {
  ws.send(pcm(240));
  ws.send(JSON.stringify({ event: 'done' }));
};

/**
 * Starts the server before the file's tests and stops it after them; the page's
 * WebSocket is Node's meanwhile. Call at the top level of a test file.
 */
export function loopbackSpeechServer(): LoopbackSpeechServer {
  let server: WebSocketServer;
  let port = 0;
  const state: LoopbackSpeechServer = {
    get url() {
      return `http://127.0.0.1:${port}`;
    },
    script: speak,
    received: [],
    get requests() {
      return state.received.map((r) => r.request);
    },
  };
  beforeAll(async () => {
    server = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/tts/stream' });
    await new Promise<void>((r) => server.on('listening', () => r()));
    port = (server.address() as AddressInfo).port;
    server.on('connection', (ws) => {
      const msgs: unknown[] = [];
      ws.on('message', (data: RawData) => {
        msgs.push(JSON.parse(data.toString()));
        if (msgs.length === 2) {
          const [auth, request] = msgs as [unknown, Record<string, unknown>];
          state.received.push({ auth, request });
          state.script(ws, request, auth);
        }
      });
    });
    vi.stubGlobal('WebSocket', NodeWebSocket);
  });
  afterAll(async () => {
    vi.unstubAllGlobals();
    await new Promise<void>((r) => server.close(() => r()));
  });
  return state;
}
