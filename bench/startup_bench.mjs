// Start-up speed of the real program with its own speech server: from the
// launch to the page being interactive in Chromium (the welcome screen), from the launch to the program announcing its
// speech server "ready", and to the page's status dot showing it. Each run is a
// cold start in fresh data folders and a fresh browser context; the medians of
// the runs are reported.
//
//   unshare -n sh -c 'ip link set lo up && node bench/startup_bench.mjs [--runs 5] [--bin build/release/bin]'
//
// The speech server binds 127.0.0.1:9876: run it in a private network
// namespace. Needs a built pellapp and vocald (with the page embedded) and
// e2e's node_modules.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { binDir, chromium, opt, spawnHeadlessApp } from './bench_support.mjs';

const RUNS = Number(opt('runs', '5'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/**
 * Listens to the program's event stream from outside the page and resolves at
 * the first "tts:status" whose status is "ready" (the moment the program
 * announces its speech server ready, whatever the page is doing).
 */
function readyEvent(url, t0) {
  const { origin, hash } = new URL(url);
  const token = new URLSearchParams(hash.slice(1)).get('token');
  let req;
  const ready = new Promise((resolve, reject) => {
    req = http.get(`${origin}/bridge/events`, { headers: { 'X-Pell-Token': token } }, (res) => {
      let buf = '';
      res.on('data', (d) => {
        buf += d.toString();
        for (let i; (i = buf.indexOf('\n\n')) >= 0; buf = buf.slice(i + 2)) {
          const line = buf.slice(0, i);
          if (!line.startsWith('data: ')) continue;
          const m = JSON.parse(line.slice(6));
          if (m.t === 'event' && m.name === 'tts:status' && m.payload?.status === 'ready')
            resolve(performance.now() - t0);
        }
      });
    });
    req.on('error', reject);
  });
  return { ready, close: () => req.destroy() };
}

// In the page: the wall-clock time of the first frame painted with the
// welcome screen in it (Playwright's own polling would add its latency).
const WELCOME_PROBE = () => {
  const seen = () => {
    if (window.__welcomeAt || !document.querySelector('[data-testid="welcome"]')) return false;
    requestAnimationFrame(() => {
      if (window.__welcomeAt) return;
      window.__welcomeAt = performance.timeOrigin + performance.now();
      // What the status dot said in that frame.
      window.__welcomeStatus = document.querySelector('[data-testid="tts-status-dot"]')?.dataset.status ?? null;
    });
    return true;
  };
  new MutationObserver((_, obs) => seen() && obs.disconnect()).observe(document, { childList: true, subtree: true });
};

async function oneRun(browser) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-startup-bench-'));
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(WELCOME_PROBE);
  const t0 = performance.now();
  const t0Epoch = Date.now();
  const { proc, addressFile } = spawnHeadlessApp(root, { VOCALD_URL: '', VOCALD_BIN: path.join(binDir, 'vocald') });
  const result = {};
  try {
    let url = '';
    while (!url) {
      if (proc.exitCode !== null) throw new Error(`pellapp exited with ${proc.exitCode}`);
      if (fs.existsSync(addressFile)) url = fs.readFileSync(addressFile, 'utf8').trim();
      if (!url) await new Promise((r) => setTimeout(r, 5));
    }
    result.addressMs = performance.now() - t0;
    const events = readyEvent(url, t0);
    await page.goto(url);
    const dot = page.getByTestId('tts-status-dot');
    await page.getByTestId('welcome').waitFor({ state: 'visible', timeout: 60_000 });
    result.interactiveMs = (await page.evaluate(() => window.__welcomeAt)) - t0Epoch;
    result.statusAtInteractive = await page.evaluate(() => window.__welcomeStatus);
    result.readyMs = await Promise.race([
      events.ready,
      new Promise((_, reject) => setTimeout(() => reject(new Error('no "ready" within 60 s')), 60_000)),
    ]);
    events.close();
    await page.locator('[data-testid="tts-status-dot"][data-status="ready"]').waitFor({ timeout: 60_000 });
    result.dotReadyMs = performance.now() - t0;
  } finally {
    await page.close();
    proc.kill('SIGTERM');
    await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
    fs.rmSync(root, { recursive: true, force: true });
  }
  return result;
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const runs = [];
  try {
    for (let i = 0; i < RUNS; i++) {
      const r = await oneRun(browser);
      console.error(
        `[bench] run ${i + 1}: address ${r.addressMs.toFixed(0)} ms, interactive ${r.interactiveMs.toFixed(0)} ms` +
          ` (status ${r.statusAtInteractive}), ready ${r.readyMs.toFixed(0)} ms, dot ready ${r.dotReadyMs.toFixed(0)} ms`,
      );
      runs.push(r);
    }
  } finally {
    await browser.close();
  }
  const pick = (k) => runs.map((r) => r[k]);
  console.log(
    JSON.stringify(
      {
        bin: binDir,
        runs: RUNS,
        medianAddressMs: +median(pick('addressMs')).toFixed(0),
        medianInteractiveMs: +median(pick('interactiveMs')).toFixed(0),
        medianReadyMs: +median(pick('readyMs')).toFixed(0),
        medianDotReadyMs: +median(pick('dotReadyMs')).toFixed(0),
        statusAtInteractive: pick('statusAtInteractive'),
      },
      null,
      2,
    ),
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
