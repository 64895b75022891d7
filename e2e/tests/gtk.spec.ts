// The GTK/WebKit window under Xvfb: it appears at its size, shows the page,
// answers its menu, and closes through the page's decision.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, expect, PellApp, NodeEventStream, postCall } from './pellapp';

const artifacts = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../artifacts');

async function startXvfb(): Promise<{ display: string; proc: ChildProcess }> {
  for (let n = 90 + Math.floor(Math.random() * 100); ; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (let i = 0; i < 100; i++) {
      if (fs.existsSync(`/tmp/.X11-unix/X${n}`)) return { display: `:${n}`, proc };
      if (proc.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    proc.kill();
  }
}

function windowTree(display: string): string {
  try {
    return execFileSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8' });
  } catch {
    return '';
  }
}

test('the GTK window appears, shows the page, answers its menu and closes when the page allows it', async () => {
  test.skip(!fs.existsSync('/usr/bin/Xvfb'), 'Xvfb is not installed');
  test.setTimeout(180_000);
  const x = await startXvfb();
  let app: PellApp | undefined;
  try {
    app = await PellApp.start({
      env: { PELLAPP_SHELL: 'gtk', DISPLAY: x.display, NO_AT_BRIDGE: '1', WAYLAND_DISPLAY: '' },
      // WebKit starts slowly on a loaded machine, more so in a sanitizer build.
      addressTimeoutMs: 60_000,
    });
    expect(app.logText()).not.toContain('running headless');
    await expect.poll(() => windowTree(x.display), { timeout: 30_000 }).toMatch(/"Pellumi AI".*1440x900/);

    // Keep a picture of the screen once the web view has painted the page:
    // more colours than the black root and the window's background.
    fs.mkdirSync(artifacts, { recursive: true });
    const shot = path.join(artifacts, 'gtk-window.png');
    const colours = () => {
      execFileSync('import', ['-display', x.display, '-window', 'root', shot]);
      return Number(execFileSync('convert', [shot, '-format', '%k', 'info:'], { encoding: 'utf8' }));
    };
    await expect.poll(colours, { timeout: 60_000, intervals: [1000] }).toBeGreaterThan(2);

    // The window menu: About opens the settings' About section; Zoom, Select
    // All and an unknown item leave the program running.
    const stream = new NodeEventStream(app);
    await stream.opened;
    const choose = async (id: number, menu: string, item: string) => {
      expect((await postCall(app!, id, 'test.ActivateMenuItem', [menu, item])).status).toBe(202);
      await expect.poll(() => stream.messages.find((m) => m.t === 'reply' && m.id === id)).toBeTruthy();
      return stream.messages.find((m) => m.t === 'reply' && m.id === id).value;
    };
    expect(await choose(10, 'Pellumi AI', 'About Pellumi AI')).toBe(true);
    await expect
      .poll(() => stream.messages.filter((m) => m.name === 'settings:open').map((m) => m.payload))
      .toEqual(['about']);
    expect(await choose(13, 'Window', 'Zoom')).toBe(true);
    expect(await choose(14, 'Edit', 'Select All')).toBe(true);
    expect(await choose(15, 'Window', 'No Such Item')).toBe(false);
    expect(stream.messages.filter((m) => m.name === 'settings:open')).toHaveLength(1);
    expect(app.proc.exitCode).toBeNull();
    expect(windowTree(x.display)).toContain('"Pellumi AI"');

    // Quit, Close Window and the runtime's quit only ask the page. The page in
    // the window answers by itself (it allows the close once the speech server
    // has settled, which may happen at any moment here), so each request is
    // made only while the program still runs, and each must reach the page.
    const closeRequests = () => stream.messages.filter((m) => m.name === 'window:close-request').length;
    const asks: Array<() => Promise<unknown>> = [
      () => postCall(app!, 11, 'test.ActivateMenuItem', ['Pellumi AI', 'Quit Pellumi AI']),
      () => postCall(app!, 12, 'test.ActivateMenuItem', ['Window', 'Close Window']),
      () => postCall(app!, 1, 'runtime.Quit'),
    ];
    for (const ask of asks) {
      if (app.proc.exitCode !== null) break;
      const before = closeRequests();
      await ask().catch(() => undefined);
      // A request sent just as the page's own close ends the process may go unanswered.
      await expect.poll(() => closeRequests() > before || app!.proc.exitCode !== null).toBe(true);
    }
    expect(closeRequests()).toBeGreaterThan(0);

    // The process may end before it answers.
    await postCall(app, 2, 'AllowClose').catch(() => undefined);
    expect(await app.waitForExit(20_000)).toBe(0);
    expect(app.logText()).toContain('[TTS] shutdown: all done');
    stream.close();
  } finally {
    await app?.kill();
    x.proc.kill();
  }
});
