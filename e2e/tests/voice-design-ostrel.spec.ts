// An Ostrel voice designed on the real program through the real speech-server
// stand-in with generated model files, then kept and edited in the library.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { test, expect, binDir, type PellApp } from './pellapp';
import { freePort, openApp, sql, watchAudio } from './fixtures/voice-helpers';

test('an Ostrel voice designed from attributes, kept, edited and deleted in the library', async ({ page }) => {
  test.setTimeout(2_400_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-voices-'));
  const models = path.join(root, 'models');
  fs.mkdirSync(models);
  execFileSync(path.join(binDir, 'ostrel_make_test_models'), [models, 'lm-f32.gguf', 'codec.gguf']);
  const port = await freePort();
  const speech = `http://127.0.0.1:${port}`;
  fs.mkdirSync(path.join(root, 'work'));
  let vocald: ChildProcess | null = null;
  // The stand-in answers cross-origin calls only from the page's origin, so it
  // starts once the program has published its address.
  const startVocald = async (app: PellApp) => {
    vocald = spawn(path.join(binDir, 'vocald'), [], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: {
        ...process.env,
        TTS_PORT: String(port),
        TTS_HOST: '127.0.0.1',
        TTS_PID_FILE: path.join(root, 'vocald.pid'),
        TTS_PARENT_PID: String(process.pid),
        TTS_AUTH_TOKEN: '',
        TTS_PAGE_ORIGIN: app.origin,
        TMPDIR: path.join(root, 'work'),
        TTS_ENGINES: JSON.stringify({
          ostrel: {
            bin: '',
            codec: path.join(models, 'codec.gguf'),
            lib: path.join(binDir, 'libostrel.so'),
            model: path.join(models, 'lm-f32.gguf'),
            modelName: 'ostrel',
          },
        }),
      },
    });
    await expect
      .poll(
        async () =>
          (
            await fetch(`${speech}/health`).then(
              (r) => r.text(),
              () => '',
            )
          ).includes('"status":"ready"'),
        { timeout: 60_000 },
      )
      .toBe(true);
  };
  let app: PellApp | null = null;
  try {
    const audio = await watchAudio(page);
    app = await openApp(page, speech, root, startVocald);
    const db = path.join(app.dataHome, 'DravikTTS', 'dravik_tts.db');

    // A project, so that the voice can join it.
    await page.getByTestId('create-project').click();
    await page.getByTestId('create-project-dialog').getByTestId('create-name').fill('Voices');
    await page.getByTestId('create-project-dialog').getByTestId('create-submit').click();
    await expect(page.getByTestId('sidebar-project-name')).toHaveText('Voices');

    // Fine-tuning needs an engine this machine lacks: the notice names the running model.
    await page.getByTestId('nav-design').click();
    await page.getByTestId('fine-tuning-tab').click();
    await expect(page.getByTestId('fine-tuning-unsupported')).toContainText(
      /The current model "(Linux \/ Ostrel|Ostrel \/ Linux)" does not support Voice fine-tuning/,
    );
    await page.getByTestId('design-tab').click();

    // Attributes in, three candidates out.
    const form = page.getByTestId('design-ostrel-form');
    await expect(form).toBeVisible();
    await form.getByTestId('ostrel-gender').selectOption('male');
    await form.getByTestId('ostrel-age').selectOption('elderly');
    await form.getByTestId('ostrel-accent').selectOption('british accent');
    const designRequest = page.waitForRequest((r) => r.url().endsWith('/tts/design'));
    await form.getByTestId('design-generate').click();
    expect(JSON.parse((await designRequest).postData() ?? '{}')).toMatchObject({
      engine: 'ostrel',
      text: 'Take a moment to listen to the sounds of nature. Tall trees sway gently in the wind.',
      instruct: 'male, elderly, british accent',
      language: 'en',
      count: 3,
    });
    await expect(page.getByTestId('design-candidate')).toHaveCount(3, { timeout: 1_200_000 });
    await expect(page.getByTestId('design-save')).toBeVisible({ timeout: 60_000 });
    const ids = await page
      .getByTestId('design-candidate')
      .evaluateAll((els) => els.map((e) => e.getAttribute('data-tmp-id') ?? ''));
    expect(ids).toHaveLength(3);

    // Hear the first candidate.
    await page.getByTestId('design-candidate-play').first().click();
    await expect
      .poll(async () => (await audio()).some((a) => a.src.startsWith('blob:') && a.event === 'playing'), {
        timeout: 30_000,
      })
      .toBe(true);

    // Keep it: a double press saves once.
    await page.getByTestId('design-name').fill('Old Briton');
    await page.getByTestId('design-save').dblclick();
    await expect(page.getByText('Voice "Old Briton" has been saved in Library under Voice designed.')).toBeVisible({
      timeout: 900_000,
    });
    await expect(page.getByText('Failed to save voice. Please try again.')).toHaveCount(0);
    const key = `ostrel:design_${ids[0]}`;
    const rows = sql(
      db,
      "SELECT key, type, name, lang, lang_display_text, default_voice, preview, cover, engine, tags FROM voices WHERE type = 'design'",
    );
    expect(rows).toHaveLength(1);
    const folder = path.join(app.dataHome, 'DravikTTS', 'voices', 'ostrel', 'design', 'en', `design_${ids[0]}`);
    expect(rows[0]).toEqual({
      key,
      type: 'design',
      name: 'Old Briton',
      lang: 'en',
      lang_display_text: 'English',
      default_voice: path.join(folder, `design_${ids[0]}.qvz`),
      preview: path.join(folder, `design_${ids[0]}.wav`),
      cover: '👤',
      engine: 'ostrel',
      tags: '["Male","elderly","british accent"]',
    });
    expect(JSON.parse(fs.readFileSync(path.join(folder, `design_${ids[0]}.qvz`), 'utf8'))).toMatchObject({ K: 8 });
    // Every candidate is gone from the server: the kept one by the program, the others by the page.
    for (const id of ids) {
      await expect.poll(async () => (await fetch(`${speech}/tmp/${id}/wav`)).status, { timeout: 30_000 }).toBe(404);
    }

    // The library's designed voices.
    await page.getByTestId('nav-library').click();
    await page.getByTestId('lib-cat-designed').click();
    const card = page.locator(`[data-testid="lib-card"][data-voice-key="${key}"]`);
    await expect(card).toBeVisible();
    await expect(card).toContainText('Ostrel');

    // Rename.
    await card.getByTestId('lib-name').click();
    await card.getByTestId('lib-name-input').fill('  Old Briton II  ');
    await card.getByTestId('lib-name-input').press('Enter');
    await expect(card.getByTestId('lib-name')).toHaveText('Old Briton II');
    expect(sql(db, `SELECT name FROM voices WHERE key = '${key}'`)).toEqual([{ name: 'Old Briton II' }]);

    // A new cover, written into the voice's own folder: a voice without a
    // cover file gets cover.jpg, whatever the image's type.
    await card.getByTestId('lib-cover').click();
    await page.getByTestId('cover-picker').getByTestId('cover-preset').nth(2).click();
    await expect(card.getByTestId('lib-cover-img')).toHaveAttribute('src', /^data:image\/png/);
    await expect
      .poll(() => sql(db, `SELECT cover FROM voices WHERE key = '${key}'`)[0].cover)
      .toBe(path.join(folder, 'cover.jpg'));
    expect(fs.readFileSync(path.join(folder, 'cover.jpg')).subarray(1, 4).toString()).toBe('PNG');

    // Favourite and project.
    await card.getByTestId('lib-favourite').click();
    await expect(card.getByTestId('lib-badge-favourite')).toBeVisible();
    expect(sql(db, `SELECT is_usually FROM voices WHERE key = '${key}'`)).toEqual([{ is_usually: 1 }]);
    await card.getByTestId('lib-project').click();
    await expect(card.getByTestId('lib-badge-project')).toBeVisible();
    await expect(card.getByTestId('lib-project')).toHaveText('Remove from project');

    // Its preview: the kept sample, played from the program's resource server.
    const before = (await audio()).length;
    await card.getByTestId('lib-play').click();
    await expect
      .poll(
        async () =>
          (await audio()).slice(before).some((a) => a.src.includes(`/design_${ids[0]}.wav`) && a.event === 'playing'),
        { timeout: 60_000 },
      )
      .toBe(true);

    // Delete: the row and the folder go.
    await card.getByTestId('lib-delete').click();
    await page.getByTestId('lib-delete-confirm').click();
    await expect(card).toHaveCount(0);
    expect(sql(db, `SELECT key FROM voices WHERE key = '${key}'`)).toEqual([]);
    expect(fs.existsSync(folder)).toBe(false);
    expect(fs.existsSync(path.join(app.dataHome, 'DravikTTS', 'voices', 'ostrel', 'design'))).toBe(true);
  } finally {
    await app?.kill();
    (vocald as ChildProcess | null)?.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
  }
});
