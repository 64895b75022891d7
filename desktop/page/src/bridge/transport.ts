// Loopback bridge to the desktop program: calls are POSTed to /bridge/call and
// answered (together with pushed events) on one fetch-streamed event stream.

export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  /** Calls a bound operation; resolves with its result, rejects with its bare error text. */
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  /** Subscribes to a pushed event; returns the function that removes the subscription. */
  on(event: string, fn: EventHandler): () => void;
  /** This page's id on the program's event stream (kept across reconnects), when it has one. */
  readonly pageId?: string;
}

function randomPageId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
  timer?: ReturnType<typeof setTimeout>;
}

type StreamMessage =
  | { t: 'event'; name: string; payload?: unknown }
  | { t: 'reply'; id: number; ok: boolean; value?: unknown; error?: string };

export function tokenFromHash(hash: string): string {
  const h = hash.startsWith('#') ? hash.slice(1) : hash;
  return new URLSearchParams(h).get('token') ?? '';
}

/** Splits a server-sent-event byte stream into the JSON texts of its messages. */
export class EventStreamParser {
  private buf = '';
  private data: string[] = [];

  push(chunk: string): string[] {
    this.buf += chunk;
    const out: string[] = [];
    let nl: number;
    while ((nl = this.buf.indexOf('\n')) >= 0) {
      let line = this.buf.slice(0, nl);
      this.buf = this.buf.slice(nl + 1);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') {
        if (this.data.length) out.push(this.data.join('\n'));
        this.data = [];
      } else if (line.startsWith('data:')) {
        this.data.push(line.slice(5).replace(/^ /, ''));
      }
      // Comments (":") and other fields carry nothing for us.
    }
    return out;
  }
}

export interface HttpBridgeOptions {
  origin: string;
  token: string;
  /** Longest wait between reconnects of the event stream, in ms. */
  maxBackoffMs?: number;
  /** How long calls in flight wait for a lost event stream to come back, in ms. */
  lostAfterMs?: number;
  /**
   * The project the page has open (its path, "" for none), sent with every
   * call: the program refuses a document call made for a project that
   * another page has replaced since.
   */
  project?: () => string;
}

export class HttpBridge implements Bridge {
  // Replies travel on a stream that other clients of the same origin may share,
  // so ids start at a random point instead of 1.
  private nextId = 1_000_000 + Math.floor(Math.random() * 1_000_000_000);
  private pending = new Map<number, Pending>();
  private handlers = new Map<string, Set<EventHandler>>();
  private connected: Promise<void> | null = null;
  private closed = false;
  private abort: AbortController | null = null;
  private backoff = 100;
  /** Names this page's event stream, so that the program can tell open pages apart (a close waits for each). */
  readonly pageId = randomPageId();

  constructor(private opts: HttpBridgeOptions) {}

  private project(): string {
    return this.opts.project?.() ?? '';
  }

  private headers(extra: Record<string, string> = {}): Record<string, string> {
    return { 'X-Pell-Token': this.opts.token, ...extra };
  }

  /** Opens the event stream once; resolves when the server has accepted it. */
  private ensureStream(): Promise<void> {
    if (this.connected) return this.connected;
    this.connected = new Promise<void>((resolve, reject) => {
      const ac = new AbortController();
      this.abort = ac;
      fetch(`${this.opts.origin}/bridge/events`, {
        headers: this.headers({ Accept: 'text/event-stream', 'X-Pell-Page': this.pageId }),
        cache: 'no-store',
        signal: ac.signal,
      })
        .then((res) => {
          if (!res.ok || !res.body) throw new Error(`event stream refused (${res.status})`);
          this.backoff = 100;
          resolve();
          return this.read(res.body);
        })
        .catch((e: unknown) => {
          reject(e instanceof Error ? e : new Error(String(e)));
        })
        .finally(() => this.streamEnded());
    });
    return this.connected;
  }

  private async read(body: ReadableStream<Uint8Array>): Promise<void> {
    const reader = body.getReader();
    const dec = new TextDecoder();
    const parser = new EventStreamParser();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (const text of parser.push(dec.decode(value, { stream: true }))) this.dispatch(text);
    }
  }

  private streamEnded(): void {
    this.connected = null;
    // The server keeps replies for the next subscriber, so a call in flight may
    // still be answered after a reconnect; it fails if no answer comes in time.
    for (const [id, p] of this.pending) {
      if (this.closed) {
        this.pending.delete(id);
        p.reject(new Error('Bridge connection lost'));
      } else if (!p.timer) {
        p.timer = setTimeout(() => {
          if (this.pending.get(id) !== p) return;
          this.pending.delete(id);
          p.reject(new Error('Bridge connection lost'));
        }, this.opts.lostAfterMs ?? 10_000);
      }
    }
    if (this.closed) return;
    const wait = this.backoff;
    this.backoff = Math.min(this.backoff * 2, this.opts.maxBackoffMs ?? 2000);
    setTimeout(() => {
      if (!this.closed && (this.handlers.size > 0 || this.pending.size > 0)) this.ensureStream().catch(() => {});
    }, wait);
  }

  private dispatch(text: string): void {
    let msg: StreamMessage;
    try {
      msg = JSON.parse(text) as StreamMessage;
    } catch {
      return;
    }
    if (msg.t === 'reply') {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      clearTimeout(p.timer);
      if (msg.ok) p.resolve(msg.value ?? null);
      else p.reject(new Error(msg.error ?? ''));
    } else if (msg.t === 'event') {
      const set = this.handlers.get(msg.name);
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn(msg.payload ?? null);
        } catch (e) {
          console.error(`[bridge] handler of ${msg.name} failed`, e);
        }
      }
    }
  }

  async call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    await this.ensureStream();
    const id = this.nextId++;
    const answer = new Promise<unknown>((resolve, reject) => this.pending.set(id, { resolve, reject }));
    // A fast refusal can come on the stream before the call's acceptance is
    // read: it is the caller's, handed over below, never an unhandled one.
    answer.catch(() => undefined);
    let res: Response;
    try {
      res = await fetch(`${this.opts.origin}/bridge/call`, {
        method: 'POST',
        headers: this.headers({ 'Content-Type': 'application/json' }),
        // The page is named so that a chooser the call opens knows whose it is;
        // the project so that the back end refuses a call made for another one.
        body: JSON.stringify({
          id,
          method,
          args,
          page: this.pageId,
          ...(this.project() ? { project: this.project() } : {}),
        }),
      });
    } catch (e) {
      this.pending.delete(id);
      throw new Error(`Bridge unavailable: ${e instanceof Error ? e.message : String(e)}`, { cause: e });
    }
    if (res.status !== 202) {
      this.pending.delete(id);
      const text = await res.text().catch(() => '');
      throw new Error(text.trim() || `Bridge call refused (${res.status})`);
    }
    return answer as Promise<T>;
  }

  on(event: string, fn: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(fn);
    this.ensureStream().catch(() => {});
    return () => {
      set!.delete(fn);
      if (set!.size === 0) this.handlers.delete(event);
    };
  }

  close(): void {
    this.closed = true;
    this.abort?.abort();
  }
}
