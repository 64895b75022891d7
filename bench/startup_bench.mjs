// Start-up speed of the real program with its own speech server: from the
// launch to the first screen a user can act on, painted in Chromium, in two
// cases: a first start (fresh data folder: the model manager) and a start
// after onboarding (the welcome screen). Also from the launch to the program
// announcing its speech server "ready", and to the page's status dot showing
// it. Each run starts in fresh folders (a copy of an onboarded one for the
// second case) and a fresh page; the medians of the runs are reported.
//
//   unshare -n sh -c 'ip link set lo up && node bench/startup_bench.mjs [--runs 5] [--bin build/release/bin]'
//
// The speech server binds 127.0.0.1:9876: run it in a private network
// namespace. Needs a built pellapp and vocald (with the page embedded), the
// sqlite3 tool and e2e's node_modules.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { binDir, chromium, opt, spawnHeadlessApp } from './bench_support.mjs';

const RUNS = Number(opt('runs', '5'));

const CASES = [
  { name: 'first start', screen: 'model-manager', onboarded: false },
  { name: 'onboarded start', screen: 'welcome', onboarded: true },
];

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

// In the page: the wall-clock time of the first frame painted with the given
// screen in it (Playwright's own polling would add its latency), and what the
// status dot said in that frame.
const SCREEN_PROBE = (testId) => {
  const seen = () => {
    if (window.__screenAt || !document.querySelector(`[data-testid="${testId}"]`)) return false;
    requestAnimationFrame(() => {
      if (window.__screenAt) return;
      window.__screenAt = performance.timeOrigin + performance.now();
      window.__screenStatus = document.querySelector('[data-testid="tts-status-dot"]')?.dataset.status ?? null;
    });
    return true;
  };
  new MutationObserver((_, obs) => seen() && obs.disconnect()).observe(document, { childList: true, subtree: true });
};

async function waitForAddress(proc, addressFile) {
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`pellapp exited with ${proc.exitCode}`);
    if (fs.existsSync(addressFile)) {
      const url = fs.readFileSync(addressFile, 'utf8').trim();
      if (url) return url;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
}

async function stop(proc) {
  proc.kill('SIGTERM');
  await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
}

/**
 * A data folder after onboarding: one start without a speech server made the
 * catalogue (the model manager shows once it is there), then the onboarding
 * mark as the model manager stores it.
 */
async function onboardedTemplate(browser) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-startup-template-'));
  const { proc, addressFile } = spawnHeadlessApp(root, { VOCALD_URL: 'http://127.0.0.1:9/' });
  const page = await browser.newPage();
  try {
    await page.goto(await waitForAddress(proc, addressFile));
    await page.getByTestId('model-manager').waitFor({ state: 'visible', timeout: 60_000 });
  } finally {
    await page.close();
    await stop(proc);
  }
  const db = path.join(root, 'data', 'DravikTTS', 'dravik_tts.db');
  execFileSync('sqlite3', [
    db,
    "INSERT OR REPLACE INTO app_config (key, value, signature) VALUES ('user_onboarded', 'true', '')",
  ]);
  return path.join(root, 'data');
}

async function oneRun(browser, c, template) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-startup-bench-'));
  if (template) fs.cpSync(template, path.join(root, 'data'), { recursive: true });
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(SCREEN_PROBE, c.screen);
  const t0 = performance.now();
  const t0Epoch = Date.now();
  const { proc, addressFile } = spawnHeadlessApp(root, { VOCALD_URL: '', VOCALD_BIN: path.join(binDir, 'vocald') });
  const result = {};
  try {
    const url = await waitForAddress(proc, addressFile);
    result.addressMs = performance.now() - t0;
    const events = readyEvent(url, t0);
    await page.goto(url);
    await page.getByTestId(c.screen).waitFor({ state: 'visible', timeout: 60_000 });
    await page.waitForFunction(() => window.__screenAt);
    result.screenMs = (await page.evaluate(() => window.__screenAt)) - t0Epoch;
    result.statusAtScreen = await page.evaluate(() => window.__screenStatus);
    result.readyMs = await Promise.race([
      events.ready,
      new Promise((_, reject) => setTimeout(() => reject(new Error('no "ready" within 60 s')), 60_000)),
    ]);
    events.close();
    await page.locator('[data-testid="tts-status-dot"][data-status="ready"]').waitFor({ timeout: 60_000 });
    result.dotReadyMs = performance.now() - t0;
  } finally {
    await page.close();
    await stop(proc);
    fs.rmSync(root, { recursive: true, force: true });
  }
  return result;
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const report = { bin: binDir, runs: RUNS };
  let template = null;
  try {
    template = await onboardedTemplate(browser);
    for (const c of CASES) {
      const runs = [];
      for (let i = 0; i < RUNS; i++) {
        const r = await oneRun(browser, c, c.onboarded ? template : null);
        console.error(
          `[bench] ${c.name} run ${i + 1}: address ${r.addressMs.toFixed(0)} ms, ${c.screen} ${r.screenMs.toFixed(0)} ms` +
            ` (status ${r.statusAtScreen}), ready ${r.readyMs.toFixed(0)} ms, dot ready ${r.dotReadyMs.toFixed(0)} ms`,
        );
        runs.push(r);
      }
      const pick = (k) => runs.map((r) => r[k]);
      report[c.name] = {
        screen: c.screen,
        medianAddressMs: +median(pick('addressMs')).toFixed(0),
        medianFirstScreenMs: +median(pick('screenMs')).toFixed(0),
        firstScreenMs: pick('screenMs').map((x) => +x.toFixed(0)),
        medianReadyMs: +median(pick('readyMs')).toFixed(0),
        medianDotReadyMs: +median(pick('dotReadyMs')).toFixed(0),
        statusAtFirstScreen: pick('statusAtScreen'),
      };
    }
  } finally {
    await browser.close();
    if (template) fs.rmSync(path.dirname(template), { recursive: true, force: true });
  }
  console.log(JSON.stringify(report, null, 2));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
