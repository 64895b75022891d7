// Editor responsiveness on a 20,000-cell document, in the real program and its
// real page in Chromium: time to open the document, page loads while scrolling
// to the end, and typing latency (key press to the next frame) before and after
// every cell is loaded.
//
//   node bench/editor_bench.mjs [--cells 20000] [--bin build/release/bin] [--keys 40]
//
// Needs a built pellapp (with the page embedded) and e2e's node_modules.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { binDir, chromium, opt, spawnHeadlessApp } from './bench_support.mjs';

const CELLS = Number(opt('cells', '20000'));
const KEYS = Number(opt('keys', '40'));

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return { n: s.length, mean: +mean.toFixed(2), p50: +q(0.5).toFixed(2), p95: +q(0.95).toFixed(2), max: +s[s.length - 1].toFixed(2) };
}

/** A project folder holding one document of `n` cells, written as the program stores it. */
function makeProject(root, n) {
  const dir = path.join(root, 'Big Project');
  fs.mkdirSync(path.join(dir, '.dravik_tts', 'files'), { recursive: true });
  fs.writeFileSync(
    path.join(dir, '.dravik_tts', '.project.json'),
    JSON.stringify({ path: dir, name: 'Big Project', createdAt: '2026-12-13T00:00:00Z' }, null, 2),
  );
  const words = 'the quick brown fox jumps over a lazy dog while seven wizards quietly hum old tunes'.split(' ');
  const cells = [];
  for (let i = 0; i < n; i++) {
    const len = 12 + (i % 40);
    const text = Array.from({ length: len }, (_, k) => words[(i * 7 + k) % words.length]).join(' ');
    cells.push({ id: String(1_700_000_000_000 + i), text: `${i + 1}. ${text}.`, status: 'idle' });
  }
  const doc = {
    fileName: 'big.txt',
    mode: 'normal',
    roles: null,
    cells,
    defaultVoiceParams: { voiceKey: '', speed: 1, pitch: 1, volume: 1 },
    updatedAt: '2026-12-13T00:00:00Z',
  };
  fs.writeFileSync(path.join(dir, '.dravik_tts', 'files', 'big.txt.json'), JSON.stringify(doc, null, 2));
  return dir;
}

async function readyServer() {
  const server = http.createServer((req, res) => {
    if (req.url === '/health') res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"status":"ready","engines":{"system":"ok"}}');
    else res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, server };
}

async function startApp(root, ttsURL) {
  const { proc, addressFile } = spawnHeadlessApp(root, { VOCALD_URL: ttsURL });
  for (let i = 0; i < 400; i++) {
    if (fs.existsSync(addressFile)) {
      const url = fs.readFileSync(addressFile, 'utf8').trim();
      if (url) return { proc, url };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  proc.kill('SIGKILL');
  throw new Error('pellapp did not publish its address');
}

// In the page: the time from each key press to the next frame, after React and
// the editor have handled it.
const LATENCY_PROBE = () => {
  const w = window;
  w.__lat = [];
  window.addEventListener(
    'keydown',
    (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => w.__lat.push(performance.now() - t0), 0));
    },
    true,
  );
};

/** Cells loaded in the editor, as its count shows them ("N / total" while more remain). */
async function loadedCells(page) {
  const text = await page.getByTestId('editor-count').innerText();
  return Number(/^\s*(\d+)/.exec(text)?.[1] ?? 0);
}

/** Only rows near the view are in the page: scroll the list to the cell's end of it first. */
async function typingLatency(page, cellIndex) {
  const list = page.getByTestId('cell-list');
  await list.evaluate((el, top) => el.scrollTo(0, top ? 0 : el.scrollHeight), cellIndex < CELLS / 2);
  const cell = page.locator(`[data-cell-id="${1_700_000_000_000 + cellIndex}"]`);
  await cell.waitFor();
  await cell.scrollIntoViewIfNeeded();
  await cell.click();
  const area = cell.locator('[data-cell-editor]');
  await area.waitFor();
  await area.click();
  await page.keyboard.press('End');
  await page.evaluate(() => (window.__lat = []));
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.press('x');
    await page.waitForTimeout(25);
  }
  await page.waitForTimeout(400);
  return stats(await page.evaluate(() => window.__lat));
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-editor-bench-'));
  const projectDir = makeProject(root, CELLS);
  const tts = await readyServer();
  const app = await startApp(root, tts.url);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const results = { cells: CELLS, bin: binDir };
  try {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    page.on('crash', () => console.error('[bench] the page crashed'));
    page.on('pageerror', (e) => console.error('[bench] page error', e.message));
    await page.addInitScript(LATENCY_PROBE);
    await page.goto(app.url);
    await page.getByTestId('welcome').waitFor();
    const row = page.locator('[data-file-id="big.txt"]');
    await openByRecent(page, app, projectDir);
    await row.waitFor();

    // Open: click on the document until its first cells and the count show.
    const t0 = Date.now();
    await row.click();
    await page.getByTestId('cell').first().waitFor();
    await page.getByTestId('editor-count').filter({ hasText: `/ ${CELLS}` }).waitFor();
    results.openMs = Date.now() - t0;

    results.typingFirstPage = await typingLatency(page, 2);

    // Scroll to the end, page by page.
    const pageLoads = [];
    const tScroll = Date.now();
    for (;;) {
      const before = await loadedCells(page);
      if (before >= CELLS) break;
      const t = Date.now();
      await page.getByTestId('cell-list').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.waitForFunction(
        (n) => Number(/^\s*(\d+)/.exec(document.querySelector('[data-testid="editor-count"]')?.textContent ?? '')?.[1] ?? 0) > n,
        before,
        { timeout: 60_000 },
      );
      pageLoads.push(Date.now() - t);
      if (pageLoads.length % 50 === 0) console.error(`[bench] ${before + 50} cells, last page ${pageLoads[pageLoads.length - 1]} ms`);
    }
    results.scrollToEndMs = Date.now() - tScroll;
    results.pageLoads = stats(pageLoads);
    results.firstTenPageLoadsMs = pageLoads.slice(0, 10);
    results.lastTenPageLoadsMs = pageLoads.slice(-10);

    results.typingAllLoaded = await typingLatency(page, CELLS - 3);
    results.typingAllLoadedTop = await typingLatency(page, 1);
  } finally {
    await browser.close();
    app.proc.kill('SIGTERM');
    tts.server.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(JSON.stringify(results, null, 2));
}

/** Opens the project through the page's recent list after the program learned it. */
async function openByRecent(page, app, dir) {
  // The program's own OpenProject, called through the bridge as the page does.
  await page.evaluate(async (folder) => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token');
    const headers = { 'X-Pell-Token': token, 'Content-Type': 'application/json' };
    await fetch('/bridge/call', { method: 'POST', headers, body: JSON.stringify({ id: 900001, method: 'OpenProject', args: [folder] }) });
  }, dir);
  await page.reload();
  await page.getByTestId('recent-entry').first().click();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
