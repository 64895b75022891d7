// Starts the real pellapp in headless mode with private data and runtime
// folders, and drives its page bridge from the served origin.
import { test as base, expect, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

const here = path.dirname(new URL(import.meta.url).pathname);
export const binDir = process.env.PELL_BIN_DIR ?? path.resolve(here, '../../build/dev/bin');
export const pellappBin = path.join(binDir, 'pellapp');

export interface StartOptions {
  env?: Record<string, string>;
  args?: string[];
  // Reuse another instance's folders (second-launch tests).
  dirs?: { dataHome: string; runtimeDir: string };
  waitForAddress?: boolean;
  addressTimeoutMs?: number;
}

export class PellApp {
  readonly proc: ChildProcess;
  readonly dataHome: string;
  readonly runtimeDir: string;
  readonly addressFile: string;
  readonly root: string;
  readonly exited: Promise<number | null>;
  stdout = '';
  url = '';
  origin = '';
  token = '';

  private constructor(proc: ChildProcess, dataHome: string, runtimeDir: string, addressFile: string) {
    this.proc = proc;
    this.dataHome = dataHome;
    this.runtimeDir = runtimeDir;
    this.addressFile = addressFile;
    this.root = path.dirname(addressFile);
    proc.stdout?.on('data', (d) => (this.stdout += d.toString()));
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(signal ? -1 : code)));
  }

  static async start(opts: StartOptions = {}): Promise<PellApp> {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-e2e-'));
    const dataHome = opts.dirs?.dataHome ?? path.join(root, 'data');
    const runtimeDir = opts.dirs?.runtimeDir ?? path.join(root, 'run');
    fs.mkdirSync(dataHome, { recursive: true });
    fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
    fs.chmodSync(runtimeDir, 0o700);
    const addressFile = path.join(root, 'address');
    const proc = spawn(pellappBin, opts.args ?? [], {
      cwd: root,
      stdio: ['ignore', 'pipe', 'inherit'],
      env: {
        ...process.env,
        PELLAPP_SHELL: 'headless',
        PELLAPP_ADDRESS_FILE: addressFile,
        PELLAPP_TEST_HOOKS: '1',
        DRAVIK_DEBUG: '1',
        XDG_DATA_HOME: dataHome,
        XDG_RUNTIME_DIR: runtimeDir,
        // An outside server address: no speech server is launched by these tests.
        VOCALD_URL: 'http://127.0.0.1:9/',
        ...opts.env,
      },
    });
    const app = new PellApp(proc, dataHome, runtimeDir, addressFile);
    if (opts.waitForAddress !== false) await app.waitForAddress(opts.addressTimeoutMs);
    return app;
  }

  async waitForAddress(timeoutMs = 20_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (fs.existsSync(this.addressFile)) {
        const text = fs.readFileSync(this.addressFile, 'utf8').trim();
        const m = /^(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{32})$/.exec(text);
        if (m) {
          this.url = text;
          this.origin = m[1];
          this.token = m[2];
          return;
        }
      }
      if (this.proc.exitCode !== null) throw new Error(`pellapp exited early with ${this.proc.exitCode}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('pellapp did not publish its address');
  }

  get port(): number {
    return Number(new URL(this.origin).port);
  }

  logText(): string {
    try {
      return fs.readFileSync(path.join(this.dataHome, 'DravikTTS', 'app.log'), 'utf8');
    } catch {
      return '';
    }
  }

  async waitForExit(timeoutMs = 15_000): Promise<number | null> {
    return Promise.race([
      this.exited,
      new Promise<number | null>((_, reject) => setTimeout(() => reject(new Error('pellapp did not exit')), timeoutMs)),
    ]);
  }

  // Ends the process if it still runs and removes this launch's folders.
  async kill(): Promise<void> {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// A raw HTTP request to the app's server with full control over the headers.
export function rawRequest(
  port: number,
  opts: { method?: string; path: string; headers?: Record<string, string>; body?: string },
): Promise<{ status: number; body: string; headers: http.IncomingHttpHeaders }> {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method: opts.method ?? 'GET', path: opts.path, headers: opts.headers },
      (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body, headers: res.headers }));
      },
    );
    req.on('error', reject);
    if (opts.body) req.write(opts.body);
    req.end();
  });
}

// Installs a minimal bridge client in the page: window.__bridge.call(name, ...args)
// resolves with the value or rejects with the error text; events are collected.
export async function installBridge(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as any;
    if (w.__bridge) return;
    const token = new URLSearchParams(location.hash.slice(1)).get('token') ?? '';
    const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
    const events: { name: string; payload: unknown }[] = [];
    let nextId = 1;
    const ready = (async () => {
      const res = await fetch('/bridge/events', { headers: { 'X-Pell-Token': token } });
      if (!res.ok || !res.body) throw new Error(`events: HTTP ${res.status}`);
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let buf = '';
      (async () => {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += dec.decode(value, { stream: true });
          let i;
          while ((i = buf.indexOf('\n\n')) >= 0) {
            const block = buf.slice(0, i);
            buf = buf.slice(i + 2);
            for (const line of block.split('\n')) {
              if (!line.startsWith('data: ')) continue;
              const m = JSON.parse(line.slice(6));
              if (m.t === 'reply') {
                const p = pending.get(m.id);
                if (p) {
                  pending.delete(m.id);
                  if (m.ok) p.resolve(m.value);
                  else p.reject(m.error);
                }
              } else if (m.t === 'event') {
                events.push({ name: m.name, payload: m.payload });
              }
            }
          }
        }
      })();
    })();
    async function call(method: string, ...args: unknown[]) {
      await ready;
      const id = nextId++;
      const answer = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
      const r = await fetch('/bridge/call', {
        method: 'POST',
        headers: { 'X-Pell-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, method, args }),
      });
      if (r.status !== 202) {
        pending.delete(id);
        throw new Error(`call: HTTP ${r.status}`);
      }
      return answer;
    }
    // Settles to {ok, value|error} so that tests can read rejection texts.
    async function settle(method: string, ...args: unknown[]) {
      try {
        return { ok: true, value: await call(method, ...args) };
      } catch (e) {
        return { ok: false, error: e };
      }
    }
    w.__bridge = { call, settle, events, ready };
  });
  await page.evaluate(() => (window as any).__bridge.ready);
}

export async function bridgeCall(page: Page, method: string, ...args: unknown[]) {
  return page.evaluate(([m, a]) => (window as any).__bridge.settle(m, ...(a as unknown[])), [method, args] as const);
}

export async function bridgeEvents(page: Page): Promise<{ name: string; payload: unknown }[]> {
  return page.evaluate(() => (window as any).__bridge.events.slice());
}

// A fresh installation opens the model manager by itself; a user who only
// wants the operating system's voices closes it.
export async function closeFirstRunModelManager(page: Page): Promise<void> {
  const mm = page.getByTestId('model-manager');
  await expect(mm).toBeVisible({ timeout: 15_000 });
  // The manager may become dismissable only a moment after it shows.
  await expect(async () => {
    await page.keyboard.press('Escape');
    await expect(mm).toBeHidden({ timeout: 1000 });
  }).toPass({ timeout: 15_000 });
}

export const test = base.extend<{ app: PellApp; appPage: Page }>({
  app: async ({}, use) => {
    const app = await PellApp.start();
    await use(app);
    await app.kill();
  },
  appPage: async ({ app, page }, use) => {
    // A same-origin document without the program's page, so that only the
    // test's own bridge client answers close requests and events.
    await page.goto(`${app.origin}/e2e-blank#token=${app.token}`);
    await installBridge(page);
    await use(page);
  },
});

export { expect };

// The event stream read from outside a browser (for the GTK window, whose page
// is not driven by Playwright).
export class NodeEventStream {
  messages: any[] = [];
  private req: http.ClientRequest;
  readonly opened: Promise<void>;

  constructor(app: PellApp) {
    let buf = '';
    let resolveOpen!: () => void;
    this.opened = new Promise((r) => (resolveOpen = r));
    this.req = http.get(
      { host: '127.0.0.1', port: app.port, path: '/bridge/events', headers: { 'X-Pell-Token': app.token } },
      (res) => {
        resolveOpen();
        res.on('data', (d) => {
          buf += d.toString();
          let i;
          while ((i = buf.indexOf('\n\n')) >= 0) {
            const block = buf.slice(0, i);
            buf = buf.slice(i + 2);
            if (block.startsWith('data: ')) this.messages.push(JSON.parse(block.slice(6)));
          }
        });
      },
    );
    this.req.on('error', () => {});
  }

  close() {
    this.req.destroy();
  }
}

export async function postCall(app: PellApp, id: number, method: string, args: unknown[] = []) {
  return rawRequest(app.port, {
    method: 'POST',
    path: '/bridge/call',
    headers: { Host: `127.0.0.1:${app.port}`, 'X-Pell-Token': app.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id, method, args }),
  });
}
