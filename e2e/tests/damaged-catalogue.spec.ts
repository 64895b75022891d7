// A start with a voice catalogue that is no database (its first 4 KB
// overwritten): the page names the damaged file, speech is ready, and the
// file is left as it was.
import fs from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test, expect, PellApp } from './pellapp';

test('a damaged catalogue is named to the user and kept as it is', async ({ page }) => {
  test.setTimeout(120_000);
  const server = http.createServer((req, res) => {
    if (req.url === '/health')
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"status":"ready","engines":{"system":"ok"}}');
    else res.writeHead(404).end();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-catalogue-'));
  const dataHome = path.join(root, 'data');
  const runtimeDir = path.join(root, 'run');
  fs.mkdirSync(path.join(dataHome, 'DravikTTS'), { recursive: true });
  fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const db = path.join(dataHome, 'DravikTTS', 'dravik_tts.db');
  const bytes = Buffer.concat([Buffer.alloc(4096, 'x'), Buffer.alloc(8192, 0)]);
  fs.writeFileSync(db, bytes);
  const app = await PellApp.start({
    dirs: { dataHome, runtimeDir },
    env: { VOCALD_URL: `http://127.0.0.1:${(server.address() as AddressInfo).port}` },
  });
  try {
    await page.goto(app.url);
    await expect(page.getByText(`The voice catalogue ${db} is damaged (file is not a database).`)).toBeVisible({
      timeout: 30_000,
    });
    await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready');
    expect(app.logText()).toContain(`Failed to initialize voice database: the voice catalogue ${db} is damaged`);
    expect(fs.readFileSync(db).equals(bytes)).toBe(true);
  } finally {
    await app.kill();
    await new Promise<void>((r) => server.close(() => r()));
    fs.rmSync(root, { recursive: true, force: true });
  }
});
