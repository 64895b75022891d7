// Closing the real program from its page: at once while idle; refused with the
// "Cannot exit" dialog while a cell generates, and allowed once it has ended;
// words typed just before a close or a quit signal are saved first.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import type { AddressInfo, Socket } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test, expect, PellApp, closeFirstRunModelManager, postCall } from './pellapp';
import { makeProject, readDoc } from './road';

// An outside speech server that is ready and accepts synthesis streams without
// ever answering them, until drop() cuts them.
async function holdingServer() {
  const streams = new Set<Socket>();
  let opened = 0;
  const server = http.createServer((req, res) => {
    if (req.url === '/health')
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"status":"ready","engines":{"system":"ok"}}');
    else res.writeHead(404).end();
  });
  server.on('upgrade', (req, socket: Socket) => {
    socket.on('error', () => undefined);
    if (!req.url?.startsWith('/tts/stream')) return socket.destroy();
    const accept = crypto
      .createHash('sha1')
      .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
      .digest('base64');
    socket.write(
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    streams.add(socket);
    opened++;
    socket.on('close', () => streams.delete(socket));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    opened: () => opened,
    drop: () => streams.forEach((s) => s.destroy()),
    close: () => {
      streams.forEach((s) => s.destroy());
      return new Promise<void>((r) => server.close(() => r()));
    },
  };
}

// A project with one document of one cell whose voice is set.
const makeClosingProject = (root: string) =>
  makeProject(root, 'Closing Project', ['A sentence that the server never finishes.']);

test('a close request while idle ends the program at once', async ({ page }) => {
  test.setTimeout(120_000);
  const tts = await holdingServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
  try {
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready');
    await postCall(app, 1, 'RequestClose').catch(() => undefined);
    expect(await app.waitForExit(60_000)).toBe(0);
    expect(app.logText()).toContain('[TTS] shutdown: all done');
  } finally {
    await app.kill();
    await tts.close();
  }
});

test('a close request while a cell generates is refused until the generation ends', async ({ page }) => {
  test.setTimeout(180_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-closing-'));
  const projectDir = makeClosingProject(root);
  const tts = await holdingServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
  try {
    // Known to the program as a recent project, then opened from the welcome screen.
    await postCall(app, 1, 'OpenProject', [projectDir]);
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await page.getByTestId('recent-entry').first().click();
    await page.locator('[data-file-id="story.txt"]').click();
    const cell = page.getByTestId('cell').first();
    await cell.getByTestId('cell-play').click();
    await expect.poll(() => tts.opened(), { timeout: 60_000 }).toBe(1);

    await postCall(app, 2, 'RequestClose');
    const refused = page.getByTestId('cannot-exit-dialog');
    await expect(refused).toBeVisible();
    await expect(refused).toContainText('Audio generation is in progress.');
    expect(app.proc.exitCode).toBeNull();
    await refused.getByRole('button', { name: 'OK' }).click();
    await expect(refused).toBeHidden();

    // The server drops the stream: the generation ends and a close goes through.
    tts.drop();
    await expect(cell).not.toContainText('Generating', { timeout: 20_000 });
    await postCall(app, 3, 'RequestClose').catch(() => undefined);
    expect(await app.waitForExit(60_000)).toBe(0);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

// The page's clock stands still from just before the typing on, so that the
// editor's delayed save can never run first: only the close itself saves.
for (const [how, close] of [
  ['the window is closed', (app: PellApp) => postCall(app, 2, 'runtime.Quit').then(() => undefined)],
  ['SIGTERM arrives', async (app: PellApp) => void app.proc.kill('SIGTERM')],
] as const) {
  test(`words typed just before ${how} are on disk`, async ({ page }) => {
    test.setTimeout(120_000);
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-closing-'));
    const projectDir = makeClosingProject(root);
    const tts = await holdingServer();
    const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
    try {
      await postCall(app, 1, 'OpenProject', [projectDir]);
      await page.clock.install();
      await page.goto(app.url);
      await closeFirstRunModelManager(page);
      await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready');
      await page.getByTestId('recent-entry').first().click();
      await page.locator('[data-file-id="story.txt"]').click();
      const cell = page.getByTestId('cell').first();
      await cell.click();
      const area = cell.locator('[data-cell-editor]');
      await area.click();
      await page.keyboard.press('End');
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.keyboard.type(' w0');
      await expect(area).toContainText('finishes. w0');
      await close(app).catch(() => undefined);
      expect(await app.waitForExit(30_000)).toBe(0);
      const doc = readDoc(projectDir, 'story.txt');
      expect(doc.cells[0].text).toBe('A sentence that the server never finishes. w0');
      expect(app.logText()).not.toContain('did not confirm');
    } finally {
      await app.kill();
      await tts.close();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
}

// Edits that would not save, then a quit (SIGTERM): the page shows one notice,
// the one that holds now, and no promise of the page is left rejected unhandled.
test('a quit after a failed save says only that the edits are lost', async ({ page }) => {
  test.setTimeout(120_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-closing-'));
  const projectDir = makeClosingProject(root);
  const tts = await holdingServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && /unhandled|uncaught/i.test(m.text())) errors.push(m.text());
  });
  try {
    await postCall(app, 1, 'OpenProject', [projectDir]);
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await page.getByTestId('recent-entry').first().click();
    await page.locator('[data-file-id="story.txt"]').click();
    const area = page.getByTestId('cell').first().locator('[data-cell-editor]');
    await area.click();
    await page.keyboard.press('End');
    // The document's data is gone: every save of the edit fails.
    fs.rmSync(path.join(projectDir, '.dravik_tts', 'files'), { recursive: true, force: true });
    await page.keyboard.type(' w0');
    const notices = page.locator('[data-sonner-toast]').filter({ hasText: "Couldn't save your last edits" });
    await expect(notices).toHaveCount(1);
    await expect(notices).toContainText('They are kept here until a save succeeds.');
    app.proc.kill('SIGTERM');
    await expect(notices.filter({ hasText: 'The app is quitting without them.' })).toHaveCount(1, { timeout: 30_000 });
    await expect(notices).toHaveCount(1);
    await app.waitForExit(60_000);
    expect(errors).toEqual([]);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

// Two pages open on the program: the first has nothing to save and allows the
// close at once, the second still has words to save. The order is made, not
// waited for: the first page's answer is held until the second's save is on
// its way, and that save is held until the program has the first answer.
test('a close waits for every open page: words typed in a second page are on disk', async ({ browser }) => {
  test.setTimeout(180_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-closing-'));
  const projectDir = makeClosingProject(root);
  const tts = await holdingServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
  const context = await browser.newContext();
  try {
    await postCall(app, 1, 'OpenProject', [projectDir]);
    const first = await context.newPage();
    const second = await context.newPage();
    await first.goto(app.url);
    await closeFirstRunModelManager(first);
    await expect(first.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready');

    await second.clock.install();
    await second.goto(app.url);
    await closeFirstRunModelManager(second);
    await expect(second.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready');
    await second.getByTestId('recent-entry').first().click();
    await second.locator('[data-file-id="story.txt"]').click();
    const cell = second.getByTestId('cell').first();
    await cell.click();
    const area = cell.locator('[data-cell-editor]');
    await area.click();
    await second.keyboard.press('End');
    // The editor's delayed save never runs: only the close saves.
    await second.clock.pauseAt((await second.evaluate(() => Date.now())) + 1000);
    await second.keyboard.type(' again');
    await expect(area).toContainText('finishes. again');

    // Calls of one method held until released; every other call goes through.
    const hold = async (page: typeof first, method: RegExp) => {
      let seen!: () => void;
      const arrived = new Promise<void>((r) => (seen = r));
      let release!: () => void;
      const released = new Promise<void>((r) => (release = r));
      await page.route('**/bridge/call', async (route) => {
        const body = route.request().postData() ?? '';
        let name = '';
        try {
          name = String(JSON.parse(body).method);
        } catch {
          // not a call of ours
        }
        if (method.test(name)) {
          seen();
          await released;
        }
        await route.continue().catch(() => undefined);
      });
      return { arrived, release };
    };
    const firstAllows = await hold(first, /^AllowClose$/);
    const secondSaves = await hold(second, /^SaveCells/);

    await postCall(app, 2, 'runtime.Quit').catch(() => undefined);
    await Promise.all([firstAllows.arrived, secondSaves.arrived]);
    firstAllows.release();
    // The program has the first page's answer: it waits for the second page
    // (or, were it to quit on the first answer alone, it has ended).
    await expect
      .poll(() => app.proc.exitCode !== null || app.logText().includes('waiting for 1 other page(s)'), {
        timeout: 30_000,
      })
      .toBe(true);
    secondSaves.release();
    expect(await app.waitForExit(30_000)).toBe(0);
    const doc = readDoc(projectDir, 'story.txt');
    expect(doc.cells[0].text).toBe('A sentence that the server never finishes. again');
  } finally {
    await context.close();
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
