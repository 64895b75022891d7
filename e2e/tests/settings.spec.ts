// The settings dialog on the real program: every control saves at once into
// settings.json and is in effect after a restart, hotkeys are captured with
// conflicts refused, and About asks the update service (a loopback fake of the
// maker's API).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import type { AddressInfo } from 'node:net';
import { test, expect, PellApp, closeFirstRunModelManager, postCall } from './pellapp';
import { readyServer } from './road';

// Answers the n-th check with the n-th reply (the last one again after that).
async function fakeUpdateApi(
  replies: object[],
): Promise<{ url: string; bodies: string[]; close: () => Promise<void> }> {
  const bodies: string[] = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      bodies.push(body);
      if (req.method === 'POST' && req.url === '/v1/rz/check_update')
        res
          .writeHead(200, { 'Content-Type': 'application/json' })
          .end(JSON.stringify(replies[Math.min(bodies.length - 1, replies.length - 1)]));
      else res.writeHead(404).end();
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    bodies,
    close: () => new Promise<void>((r) => server.close(() => r())),
  };
}

test('settings save at once, hotkeys refuse conflicts, About finds an update', async ({ page }) => {
  test.setTimeout(90_000);
  // The start check finds nothing; the check from About finds 9.1.0.
  const api = await fakeUpdateApi([
    { status: 0, data: { version: '1.8.0' } },
    { status: 0, data: { version: '9.1.0', description: '1. New', force: false, app_url: '' } },
  ]);
  const tts = await readyServer();
  const app = await PellApp.start({ env: { PELLAPP_UPDATE_URL: api.url, VOCALD_URL: tts.url } });
  const settingsFile = path.join(app.dataHome, 'DravikTTS', 'settings.json');
  const stored = () => (fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, 'utf8')) : {});
  try {
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await expect.poll(() => api.bodies.length).toBe(1);
    await page.getByTestId('open-settings').click();
    const dialog = page.getByTestId('settings-dialog');
    await expect(dialog).toBeVisible();

    await dialog.getByTestId('settings-audio-format').selectOption('m4a');
    await expect.poll(() => stored().audioFormat).toBe('m4a');
    await dialog.getByTestId('settings-theme-dark').click();
    await expect.poll(() => stored().themeMode).toBe('dark');
    await expect(page.locator('html')).toHaveClass(/dark/);
    const skip = dialog.getByTestId('settings-skip-unsupported');
    const before = (await skip.getAttribute('aria-checked')) === 'true';
    await skip.click();
    await expect.poll(() => stored().skipUnsupportedLang).toBe(!before);
    await dialog.getByTestId('settings-debug').click();
    await expect.poll(() => stored().debugMode).toBe(true);

    // Hotkeys: a free combination is taken, one held by another hotkey is refused.
    await dialog.getByTestId('settings-section-shortcuts').click();
    await dialog.getByTestId('hotkey-edit-playPreview').click();
    await page.keyboard.press('Control+k');
    await expect(dialog.getByTestId('hotkey-playPreview')).toHaveText('Ctrl+K');
    await expect.poll(() => stored().hotkeys.playPreview).toBe('Ctrl+K');
    await dialog.getByTestId('hotkey-edit-confirmDelete').click();
    await page.keyboard.press('Shift+d');
    await expect(page.getByText('"Shift+D" is already assigned to "Delete without confirmation"')).toBeVisible();
    await expect(dialog.getByTestId('hotkey-capture')).toBeVisible();
    await page.keyboard.press('Escape');
    expect(stored().hotkeys.confirmDelete ?? 'D').toBe('D');
    await dialog.getByTestId('hotkey-reset-playPreview').click();
    await expect.poll(() => stored().hotkeys.playPreview).toBe('Space');

    // About: the version and an update found by the service.
    await dialog.getByTestId('settings-section-about').click();
    await expect(dialog.getByTestId('about-version')).toContainText('Version 1.8.0');
    await dialog.getByTestId('check-updates').click();
    await expect(dialog.getByTestId('update-state')).toHaveAttribute('data-state', 'available');
    await expect(dialog.getByTestId('update-state')).toContainText('Version 9.1.0 available');
    expect(JSON.parse(api.bodies.at(-1)!)).toMatchObject({ app: 'tts', os: 'linux', version: '1.8.0' });
  } finally {
    await app.kill();
    await api.close();
    await tts.close();
  }
});

test('a forced update notice cannot be dismissed', async ({ page }) => {
  const api = await fakeUpdateApi([
    {
      status: 0,
      data: {
        version: '2.0.0',
        description: '1. New\n* <b>Faster</b>\nFixed',
        force: true,
        app_url: 'javascript:alert(1)',
      },
    },
  ]);
  const tts = await readyServer();
  const app = await PellApp.start({ env: { PELLAPP_UPDATE_URL: api.url, VOCALD_URL: tts.url } });
  try {
    await page.goto(app.url);
    const notice = page.getByTestId('update-notice');
    await expect(async () => {
      await page.keyboard.press('Escape');
      await expect(notice).toBeVisible({ timeout: 1000 });
    }).toPass({ timeout: 20_000 });
    await expect(page.getByText('New version 2.0.0 available')).toBeVisible();
    // The notes are text: the tags show as they are, one heading and two items.
    await expect(notice.locator('li')).toHaveText(['1. New', '<b>Faster</b>', 'Fixed']);
    await expect(page.getByTestId('update-cancel')).toHaveCount(0);
    await page.keyboard.press('Escape');
    await expect(notice).toBeVisible();
  } finally {
    await app.kill();
    await api.close();
    await tts.close();
  }
});

test('every setting is in settings.json and in effect after a restart', async ({ page }) => {
  test.setTimeout(240_000);
  const tts = await readyServer();
  // Debug logging is off unless the settings turn it on.
  const env = { VOCALD_URL: tts.url, DRAVIK_DEBUG: '' };
  const first = await PellApp.start({ env });
  let second: PellApp | undefined;
  const settingsFile = path.join(first.dataHome, 'DravikTTS', 'settings.json');
  const stored = () => (fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, 'utf8')) : {});
  try {
    await page.goto(first.url);
    await closeFirstRunModelManager(page);
    await page.getByTestId('open-settings').click();
    let dialog = page.getByTestId('settings-dialog');
    await dialog.getByTestId('settings-audio-format').selectOption('wav');
    await expect.poll(() => stored().audioFormat).toBe('wav');
    const skip = dialog.getByTestId('settings-skip-unsupported');
    const skipBefore = (await skip.getAttribute('aria-checked')) === 'true';
    await skip.click();
    await expect.poll(() => stored().skipUnsupportedLang).toBe(!skipBefore);
    await dialog.getByTestId('settings-theme-dark').click();
    await expect.poll(() => stored().themeMode).toBe('dark');
    const zoom = dialog.getByTestId('settings-zoom');
    await zoom.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => stored().zoom).toBe(110);
    await dialog.getByTestId('settings-debug').click();
    await expect.poll(() => stored().debugMode).toBe(true);
    await dialog.getByTestId('settings-section-shortcuts').click();
    await dialog.getByTestId('hotkey-edit-directDelete').click();
    await page.keyboard.press('Control+Shift+x');
    await expect.poll(() => stored().hotkeys?.directDelete).toBe('Ctrl+Shift+X');
    await dialog.getByTestId('settings-section-general').click();
    await dialog.getByTestId('settings-language').selectOption('de');
    await expect.poll(() => stored().language).toBe('de');
    await expect(dialog.getByTestId('settings-section-general')).toHaveText('Allgemein');
    const saved = stored();
    // Debug logging was off in this run: the log has no diagnostic lines.
    expect(first.logText()).not.toContain('[GetModelConfig]');

    await postCall(first, 1, 'AllowClose').catch(() => undefined);
    expect(await first.waitForExit(60_000)).toBe(0);
    const logBefore = first.logText().length;

    second = await PellApp.start({ env, dirs: { dataHome: first.dataHome, runtimeDir: first.runtimeDir } });
    await page.goto(second.url);
    await closeFirstRunModelManager(page);
    await expect(page.locator('html')).toHaveClass(/dark/);
    await expect.poll(() => page.evaluate(() => document.documentElement.style.zoom)).toBe('1.1');
    await page.getByTestId('open-settings').click();
    dialog = page.getByTestId('settings-dialog');
    await expect(dialog.getByTestId('settings-section-general')).toHaveText('Allgemein');
    await expect(dialog.getByTestId('settings-language')).toHaveValue('de');
    await expect(dialog.getByTestId('settings-audio-format')).toHaveValue('wav');
    await expect(dialog.getByTestId('settings-skip-unsupported')).toHaveAttribute('aria-checked', String(!skipBefore));
    await expect(dialog.getByTestId('settings-theme-dark')).toBeVisible();
    await expect(dialog.getByTestId('settings-debug')).toHaveAttribute('aria-checked', 'true');
    await dialog.getByTestId('settings-section-shortcuts').click();
    // Stored as Ctrl+Shift+X, shown with the German key names.
    await expect(dialog.getByTestId('hotkey-directDelete')).toHaveText('Strg+Umschalt+X');
    // Debug logging now comes from the settings file.
    await expect.poll(() => second!.logText().slice(logBefore)).toContain('[GetModelConfig]');
    expect(stored()).toEqual(saved);
  } finally {
    await second?.kill();
    await first.kill();
    await tts.close();
  }
});
