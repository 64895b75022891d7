// Start-up speed of the real program with its own speech server: from the
// launch to the page being interactive in Chromium (the welcome screen, or the
// reopened project's file list), and from the launch to the status dot saying
// "ready". Each run is a cold start in fresh data folders; the medians of the
// runs are reported.
//
//   unshare -n sh -c 'ip link set lo up && node bench/startup_bench.mjs [--runs 5] [--bin build/release/bin] [--reopen]'
//
// The speech server binds 127.0.0.1:9876: run it in a private network
// namespace. Needs a built pellapp and vocald (with the page embedded) and
// e2e's node_modules. --reopen starts each run with a recent project, which the
// program opens again.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '..');
const require = createRequire(path.join(repo, 'e2e', 'package.json'));
const { chromium } = require('@playwright/test');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const RUNS = Number(opt('runs', '5'));
const REOPEN = args.includes('--reopen');
const binDir = path.resolve(
  repo,
  opt('bin', fs.existsSync(path.join(repo, 'build/release/bin/pellapp')) ? 'build/release/bin' : 'build/dev/bin'),
);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/** A project folder with one small document, and the recent list naming it. */
function seedRecentProject(root, dataDir) {
  const dir = path.join(root, 'Bench Project');
  fs.mkdirSync(path.join(dir, '.dravik_tts', 'files'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'chapter.txt'), 'One short paragraph.\n');
  fs.writeFileSync(
    path.join(dir, '.dravik_tts', '.project.json'),
    JSON.stringify({ path: dir, name: 'Bench Project', createdAt: '2026-12-13T00:00:00Z' }, null, 2),
  );
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(
    path.join(dataDir, 'recent.json'),
    JSON.stringify([{ path: dir, name: 'Bench Project', lastOpened: '2026-12-13T00:00:00Z' }]),
  );
}

async function oneRun(browser) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-startup-bench-'));
  const dataHome = path.join(root, 'data');
  const runtimeDir = path.join(root, 'run');
  fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  if (REOPEN) seedRecentProject(root, path.join(dataHome, 'DravikTTS'));
  const addressFile = path.join(root, 'address');
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const t0 = performance.now();
  const proc = spawn(path.join(binDir, 'pellapp'), [], {
    cwd: root,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: {
      ...process.env,
      PELLAPP_SHELL: 'headless',
      PELLAPP_ADDRESS_FILE: addressFile,
      XDG_DATA_HOME: dataHome,
      XDG_RUNTIME_DIR: runtimeDir,
      HOME: root,
      VOCALD_URL: '',
      VOCALD_BIN: path.join(binDir, 'vocald'),
    },
  });
  const result = {};
  try {
    let url = '';
    while (!url) {
      if (proc.exitCode !== null) throw new Error(`pellapp exited with ${proc.exitCode}`);
      if (fs.existsSync(addressFile)) url = fs.readFileSync(addressFile, 'utf8').trim();
      if (!url) await new Promise((r) => setTimeout(r, 5));
    }
    result.addressMs = performance.now() - t0;
    await page.goto(url);
    const dot = page.getByTestId('tts-status-dot');
    const first = REOPEN ? page.locator('[data-file-id="chapter.txt"]') : page.getByTestId('welcome');
    await first.waitFor({ state: 'visible', timeout: 60_000 });
    result.interactiveMs = performance.now() - t0;
    result.statusAtInteractive = await dot.getAttribute('data-status');
    await page.locator('[data-testid="tts-status-dot"][data-status="ready"]').waitFor({ timeout: 60_000 });
    result.readyMs = performance.now() - t0;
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
          ` (status ${r.statusAtInteractive}), ready ${r.readyMs.toFixed(0)} ms`,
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
        reopen: REOPEN,
        runs: RUNS,
        medianAddressMs: +median(pick('addressMs')).toFixed(0),
        medianInteractiveMs: +median(pick('interactiveMs')).toFixed(0),
        medianReadyMs: +median(pick('readyMs')).toFixed(0),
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
