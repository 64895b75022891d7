// Helpers of the end-to-end tests that run the real program with its own
// speech server (vocald speaking with espeak-ng) on the fixed port.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import type { AddressInfo } from 'node:net';
import { execFileSync } from 'node:child_process';
import type { Page } from '@playwright/test';
import { expect, PellApp, binDir, closeFirstRunModelManager } from './pellapp';

// The program's own speech server always binds 9876; wait for a free port.
export async function waitPortFree(port: number, timeoutMs: number): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const busy = await new Promise<boolean>((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port }, () => (s.destroy(), resolve(true)));
      s.on('error', () => resolve(false));
    });
    if (!busy) return;
    if (Date.now() > deadline) throw new Error(`port ${port} stays in use; another speech server is running`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

interface Probe {
  format: { duration: string };
  chapters: {
    start_time: string;
    end_time: string;
    tags?: { title?: string };
  }[];
  streams: { codec_type: string; codec_name: string }[];
}

export function ffprobe(file: string): Probe {
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-print_format', 'json', '-show_format', '-show_chapters', '-show_streams', file],
    {
      encoding: 'utf8',
    },
  );
  return JSON.parse(out);
}

export interface StoredDoc {
  mode: string;
  roles?: { name: string; voiceKey?: string }[] | null;
  cells: {
    id: string;
    text: string;
    status: string;
    audioFile?: string;
    role?: string;
    voiceParams?: { voiceKey?: string };
  }[];
}

export function readDoc(projectDir: string, fileName: string): StoredDoc {
  return JSON.parse(fs.readFileSync(path.join(projectDir, '.dravik_tts', 'files', `${fileName}.json`), 'utf8'));
}

/**
 * A project folder as the program writes one, made on disk: `name` under
 * root, with one document "story.txt" whose idle cells hold these texts (ids
 * 1700000000000, 1700000000001, ...; one voice). Answers the project folder.
 */
export function makeProject(root: string, name: string, texts: string[]): string {
  const dir = path.join(root, name);
  fs.mkdirSync(path.join(dir, '.dravik_tts', 'files'), { recursive: true });
  fs.writeFileSync(
    path.join(dir, '.dravik_tts', '.project.json'),
    JSON.stringify({ path: dir, name, createdAt: '2026-12-13T00:00:00Z' }),
  );
  const voice = { voiceKey: 'system:en_US:Test', speed: 1, pitch: 1, volume: 1 };
  const doc = {
    fileName: 'story.txt',
    mode: 'normal',
    roles: null,
    cells: texts.map((text, i) => ({ id: `${1700000000000 + i}`, text, status: 'idle', voiceParams: voice })),
    defaultVoiceParams: voice,
    updatedAt: '2026-12-13T00:00:00Z',
  };
  fs.writeFileSync(path.join(dir, '.dravik_tts', 'files', 'story.txt.json'), JSON.stringify(doc));
  return dir;
}

// Creates a project of that name through the welcome page's dialog and waits
// until the sidebar shows it open.
export async function createProject(page: Page, name: string): Promise<void> {
  await page.getByTestId('create-project').click();
  const create = page.getByTestId('create-project-dialog');
  await create.getByTestId('create-name').fill(name);
  await create.getByTestId('create-submit').click();
  await expect(page.getByTestId('sidebar-project-name')).toHaveText(name);
}

// Chooses the first English voice of the picker that is open.
export async function pickEnglishVoice(page: Page): Promise<string> {
  const picker = page.getByTestId('voice-picker');
  await expect(picker).toBeVisible();
  // The operating system's voices are a category of the compact library.
  await picker.getByTestId('lib-cat-native').click();
  await expect(picker.locator('[data-testid="picker-voice"][data-voice-key^="system:en"]').first()).toBeVisible({
    timeout: 20_000,
  });
  const american = picker.locator('[data-testid="picker-voice"][data-voice-key^="system:en_US:"]').first();
  const voice =
    (await american.count()) > 0
      ? american
      : picker.locator('[data-testid="picker-voice"][data-voice-key^="system:en"]').first();
  const key = (await voice.getAttribute('data-voice-key'))!;
  await voice.click();
  await expect(picker).toBeHidden();
  return key;
}

/**
 * Starts the program with its own speech server and opens the page; waits for
 * "ready". Another speech server on the fixed port (outside this suite) makes
 * the program's own fail to start: it then waits for the port and launches again.
 */
function systemVoiceCount(db: string): number {
  try {
    return Number(
      execFileSync('sqlite3', ['-readonly', db, "select count(*) from voices where engine = 'system'"]).toString(),
    );
  } catch {
    return 0;
  }
}

export async function startWithSpeechServer(page: Page, env: Record<string, string>): Promise<PellApp> {
  for (let attempt = 1; ; attempt++) {
    await waitPortFree(9876, 60_000);
    const app = await PellApp.start({
      env: { ...env, VOCALD_URL: '', VOCALD_BIN: path.join(binDir, 'vocald') },
    });
    await page.goto(app.url);
    const ready = await expect(page.getByTestId('tts-status-dot'))
      .toHaveAttribute('data-status', 'ready', { timeout: 30_000 })
      .then(
        () => true,
        () => false,
      );
    if (ready) {
      await closeFirstRunModelManager(page);
      // The system voices reach the catalogue a moment after "ready"; imports
      // take their default voice from it.
      const db = path.join(env.XDG_DATA_HOME || app.dataHome, 'DravikTTS', 'dravik_tts.db');
      await expect.poll(() => systemVoiceCount(db), { timeout: 30_000 }).toBeGreaterThan(0);
      return app;
    }
    const log = app.logText();
    await app.kill();
    if (attempt === 3) throw new Error(`the speech server never became ready:\n${log.slice(-3000)}`);
  }
}

// An outside speech server that is ready: the page then has nothing to recover.
// With `readsNoKind` it answers every conversion as vocald answers one of a
// file none of its tools reads (a name without a dot, say): an empty text, upon
// which the program reads the file as plain text itself.
export async function readyServer(
  opts: { readsNoKind?: boolean } = {},
): Promise<{ url: string; close: () => Promise<void> }> {
  const server = http.createServer((req, res) => {
    if (req.url === '/health')
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"status":"ready","engines":{"system":"ok"}}');
    else if (opts.readsNoKind && req.method === 'POST' && req.url === '/convert')
      req.resume().on('end', () => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"text":""}'));
    else res.writeHead(404).end();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () => {
      server.closeAllConnections?.();
      return new Promise<void>((r) => server.close(() => r()));
    },
  };
}
