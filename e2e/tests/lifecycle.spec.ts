import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, expect, PellApp, installBridge, bridgeCall, bridgeEvents, rawRequest, postCall } from './pellapp';

test('close flow: the page is asked, then allows the close and the program ends', async ({ app, appPage }) => {
  expect(await bridgeCall(appPage, 'RequestClose')).toEqual({ ok: true, value: null });
  await expect.poll(async () => (await bridgeEvents(appPage)).map((e) => e.name)).toContain('window:close-request');
  const closeEvents = (await bridgeEvents(appPage)).filter((e) => e.name === 'window:close-request');
  expect(closeEvents).toEqual([{ name: 'window:close-request', payload: null }]);

  // A quit request while the page listens and has not allowed the close only asks again.
  expect(await bridgeCall(appPage, 'runtime.Quit')).toEqual({ ok: true, value: null });
  await expect.poll(async () => (await bridgeEvents(appPage)).filter((e) => e.name === 'window:close-request').length).toBe(2);
  expect(app.proc.exitCode).toBeNull();

  // Sent from outside the page: the process may end before it answers.
  await postCall(app, 1000, 'AllowClose').catch(() => undefined);
  expect(await app.waitForExit()).toBe(0);
  const log = app.logText();
  const order = ['[TTS] shutdown: start, calling CloseDB', '[TTS] shutdown: CloseDB done, calling ttsProc.stop',
    '[TTS] shutdown: ttsProc.stop done, sending exit-time events', '[TTS] shutdown: all done'];
  let at = -1;
  for (const line of order) {
    const i = log.indexOf(line);
    expect(i, line).toBeGreaterThan(at);
    at = i;
  }
});

test('a quit request while no page listens closes at once', async ({ app }) => {
  const host = `127.0.0.1:${app.port}`;
  // The process may end before its answer is out; an answer that comes is 202.
  const r = await rawRequest(app.port, {
    method: 'POST', path: '/bridge/call', headers: { Host: host, 'X-Pell-Token': app.token },
    body: JSON.stringify({ id: 7, method: 'runtime.Quit', args: [] }),
  }).catch((e: NodeJS.ErrnoException) => e);
  if (r instanceof Error) expect(r.code).toBe('ECONNRESET');
  else expect(r.status).toBe(202);
  expect(await app.waitForExit()).toBe(0);
  expect(app.logText()).toContain('[TTS] shutdown: all done');
});

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP'] as const) {
  test(`${signal} runs the shut-down hook and exits 0`, async ({ app, appPage }) => {
    expect(await bridgeCall(appPage, 'ShouldClose')).toEqual({ ok: true, value: false });
    app.proc.kill(signal);
    expect(await app.waitForExit()).toBe(0);
    const log = app.logText();
    expect(log).toContain('[TTS] shutdown: start, calling CloseDB');
    expect(log).toContain('[TTS] shutdown: all done');
    // The page was asked to save its edits first; this one never answers, so
    // the quit went on after the bounded wait and the log says so.
    expect((await bridgeEvents(appPage)).filter((e) => e.name === 'window:close-request')).toEqual([
      { name: 'window:close-request', payload: { quitting: true } },
    ]);
    expect(log).toContain('the page did not confirm that its edits are saved within 3000 ms');
  });
}

test('a second signal cuts the wait for the page short, and the log says so', async ({ app, appPage }) => {
  expect(await bridgeCall(appPage, 'ShouldClose')).toEqual({ ok: true, value: false });
  app.proc.kill('SIGTERM');
  // The page has been asked (and never answers): the program waits for it,
  // a bounded while, so the second signal follows as soon as that is seen.
  await expect
    .poll(async () => (await bridgeEvents(appPage)).some((e) => e.name === 'window:close-request'), { intervals: [20] })
    .toBe(true);
  app.proc.kill('SIGTERM');
  expect(await app.waitForExit()).toBe(0);
  const log = app.logText();
  expect(log).toContain('[Shell] signal 15 again: quitting at once');
  expect(log).toMatch(/the page did not confirm that its edits are saved before a second signal cut its wait short after \d+ ms/);
  expect(log).not.toContain('within 3000 ms');
  expect(log).toContain('[TTS] shutdown: all done');
});

test('a quit signal while no page listens quits without waiting for one', async ({ app }) => {
  app.proc.kill('SIGTERM');
  expect(await app.waitForExit()).toBe(0);
  expect(app.logText()).toContain('[TTS] shutdown: all done');
  expect(app.logText()).not.toContain('did not confirm');
});

test('a second launch hands its arguments over, prints the running page address and exits 0', async ({ app, appPage }) => {
  await bridgeCall(appPage, 'GetAppVersion');  // the start hook has run
  // Same user, another data folder: still the one running instance.
  const otherHome = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-e2e-home-'));
  const second = await PellApp.start({
    dirs: { dataHome: otherHome, runtimeDir: app.runtimeDir },
    args: ['--open', 'my project'],
    waitForAddress: false,
  });
  expect(await second.waitForExit()).toBe(0);
  await expect.poll(() => second.stdout).toContain(`pellapp: page at ${app.url}`);
  expect(fs.readFileSync(second.addressFile, 'utf8').trim()).toBe(app.url);
  fs.rmSync(otherHome, { recursive: true, force: true });
  const secondDir = path.dirname(second.addressFile);
  await expect.poll(() => app.logText()).toContain(
    `[SingleInstance] second instance launched, args=[--open my project] workingDir=${secondDir}`,
  );
  await second.kill();
  await expect.poll(() => app.logText()).toContain('[SingleInstance] window unminimised and shown');
  // The first instance goes on serving.
  expect(await bridgeCall(appPage, 'ShouldClose')).toEqual({ ok: true, value: false });
  expect(app.proc.exitCode).toBeNull();
});

// A quit signal begins the close at once, also while the program still waits
// for its page to save: a launch from then on hands nothing over to it, and
// serves only once the closing one has ended. Whether that launch finds the
// lock still taken (it waits for it) or already free depends on how fast it
// starts, so these check what holds on both roads.
for (const delayMs of [300, 1500]) {
  test(`a launch ${delayMs} ms into a close becomes the instance once the closing one has ended`, async ({ app, appPage }) => {
    expect(await bridgeCall(appPage, 'ShouldClose')).toEqual({ ok: true, value: false });
    const signalled = Date.now();
    app.proc.kill('SIGTERM');
    // The page has been asked (and never answers): the closing instance waits for it.
    await expect
      .poll(async () => (await bridgeEvents(appPage)).some((e) => e.name === 'window:close-request'), { intervals: [20] })
      .toBe(true);
    // Counted from the signal, which starts the closing instance's wait for its page.
    await new Promise((r) => setTimeout(r, Math.max(0, signalled + delayMs - Date.now())));
    expect(app.proc.exitCode).toBeNull();
    const otherHome = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-e2e-home-'));
    const second = await PellApp.start({
      dirs: { dataHome: otherHome, runtimeDir: app.runtimeDir },
      waitForAddress: false,
    });
    try {
      await second.waitForAddress(30_000);
      // The closing instance had finished before the launch served its page.
      expect(app.logText()).toContain('[TTS] shutdown: all done');
      expect(await app.waitForExit()).toBe(0);
      expect(second.url).not.toBe(app.url);
      expect(second.stdout).not.toContain(`pellapp: page at ${app.url}`);
      expect(app.logText()).not.toContain('[SingleInstance] second instance launched');
      expect(second.logText()).not.toMatch(/hand-over failed|running without the lock/);
      expect(second.proc.exitCode).toBeNull();
      // It serves its own page.
      expect((await postCall(second, 1, 'ShouldClose')).status).toBe(202);
    } finally {
      await second.kill();
      fs.rmSync(otherHome, { recursive: true, force: true });
    }
  });
}

// The state letter of a process, '' once it is gone.
function processState(pid: number): string {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.charAt(stat.lastIndexOf(')') + 2);
  } catch {
    return '';
  }
}

function openFiles(pid: number): string[] {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        return '';
      }
    });
  } catch {
    return [];
  }
}

test('a launch that finds the closing instance still holding the lock waits for it, then becomes the instance', async ({ app, appPage }) => {
  expect(await bridgeCall(appPage, 'ShouldClose')).toEqual({ ok: true, value: false });
  app.proc.kill('SIGTERM');
  await expect
    .poll(async () => (await bridgeEvents(appPage)).some((e) => e.name === 'window:close-request'), { intervals: [20] })
    .toBe(true);
  // Held inside its close, it keeps the lock however slowly the launch starts.
  app.proc.kill('SIGSTOP');
  await expect.poll(() => processState(app.proc.pid!), { intervals: [20] }).toBe('T');
  const otherHome = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-e2e-home-'));
  const second = await PellApp.start({
    dirs: { dataHome: otherHome, runtimeDir: app.runtimeDir },
    waitForAddress: false,
  });
  try {
    // The launch has opened the lock file, which the stopped instance holds.
    const lockFile = fs.realpathSync(path.join(app.runtimeDir, 'dravo-parlodesk.lock'));
    await expect.poll(() => openFiles(second.proc.pid!), { timeout: 30_000 }).toContain(lockFile);
    expect(second.proc.exitCode).toBeNull();
    expect(fs.existsSync(second.addressFile)).toBe(false);
    app.proc.kill('SIGCONT');
    expect(await app.waitForExit()).toBe(0);
    await second.waitForAddress(30_000);
    await expect
      .poll(() => second.logText())
      .toContain('[SingleInstance] the running instance has closed; this launch is the instance now');
    expect(app.logText()).not.toContain('[SingleInstance] second instance launched');
    expect(second.url).not.toBe(app.url);
    expect((await postCall(second, 1, 'ShouldClose')).status).toBe(202);
  } finally {
    if (app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill('SIGCONT');
    await second.kill();
    fs.rmSync(otherHome, { recursive: true, force: true });
  }
});

test('headless mode prints the address with the token on standard output', async ({ app }) => {
  await expect.poll(() => app.stdout).toContain(`pellapp: page at ${app.url}`);
  // The token stays out of the log file.
  expect(app.logText()).toContain(`[Shell] serving the page at ${app.origin}/`);
  expect(app.logText()).not.toContain(app.token);
});

test('a page that reloads gets a fresh stream and calls still answer', async ({ app, page }) => {
  await page.goto(app.url);
  await installBridge(page);
  await page.reload();
  await installBridge(page);
  expect(await bridgeCall(page, 'GetAppVersion')).toEqual({ ok: true, value: '1.8.0 (20261027-1640)' });
});
