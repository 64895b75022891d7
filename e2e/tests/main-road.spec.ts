// The main road of a user, on the real program with its real speech server
// (vocald speaking with espeak-ng): create a project, import a text and a
// dialogue script, give voices, generate and listen, edit, generate the new
// and changed cells, and merge the document into a chaptered M4B.
import fs from 'node:fs';
import path from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { test, expect, type PellApp } from './pellapp';
import { createProject, ffprobe, pickEnglishVoice, readDoc, startWithSpeechServer, waitPortFree } from './road';

const artifacts = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../artifacts/main-road');
let step = 0;

async function shot(page: Page, name: string) {
  fs.mkdirSync(artifacts, { recursive: true });
  step++;
  await page.screenshot({ path: path.join(artifacts, `${String(step).padStart(2, '0')}-${name}.png`) });
}

const cellStatus = (cell: Locator) => cell.getAttribute('data-status');

const STORY = [
  'The harbour town woke slowly under a pale morning sky.',
  'Fishing boats left the narrow bay one after another.',
  'By evening the old church bells rang across the water.',
];
const SCRIPT = ['Alice: Good morning, Bob. Did you sleep well?', 'Bob: Not really, the wind kept me awake.', 'Alice: Then let us have some coffee first.'];

// Runs after every other test: it owns the speech server's fixed port.
test('main road: project, import, voices, generate, listen, edit, regenerate, merge to M4B', async ({ page }) => {
  test.setTimeout(240_000);
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'pell-road-'));
  const home = path.join(root, 'home');
  const sources = path.join(root, 'sources');
  const dataHome = path.join(root, 'data');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(sources, { recursive: true });
  // Cells as M4A, merged as M4B.
  fs.mkdirSync(path.join(dataHome, 'DravikTTS'), { recursive: true });
  fs.writeFileSync(path.join(dataHome, 'DravikTTS', 'settings.json'), JSON.stringify({ language: 'en', audioFormat: 'm4a', skipUnsupportedLang: false }));
  const story = path.join(sources, 'story.txt');
  fs.writeFileSync(story, STORY.join('\n\n') + '\n');
  const dialogue = path.join(sources, 'dialogue.txt');
  fs.writeFileSync(dialogue, SCRIPT.join('\n') + '\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [story, dialogue] }));

  let app: PellApp | null = null;
  try {
    // Every audio the page starts, and whether it really played.
    await page.addInitScript(() => {
      const w = window as unknown as { __audio: { src: string; event: string }[] };
      w.__audio = [];
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
        w.__audio.push({ src: this.src, event: 'play' });
        if (!(this as unknown as { __watched?: boolean }).__watched) {
          (this as unknown as { __watched?: boolean }).__watched = true;
          for (const ev of ['playing', 'ended', 'error']) this.addEventListener(ev, () => w.__audio.push({ src: this.src, event: ev }));
        }
        return play.call(this);
      };
    });
    const audioLog = () => page.evaluate(() => (window as unknown as { __audio: { src: string; event: string }[] }).__audio.slice());
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, { HOME: home, XDG_DATA_HOME: dataHome, PELLAPP_DIALOG_SCRIPT: dialogs });
    await expect(page.getByTestId('welcome')).toBeVisible();
    await shot(page, 'welcome');

    // Create a project.
    await createProject(page, 'Main Road');
    const projectDir = path.join(home, 'Main Road');
    await expect(page.getByTestId('tts-status')).toHaveAttribute('data-status', 'ready', { timeout: 60_000 });
    await shot(page, 'project-created');

    // Import the text: one cell per paragraph.
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();
    const cells = page.getByTestId('cell');
    await expect(cells).toHaveCount(3);
    await expect(page.getByTestId('editor-file-name')).toHaveText('story.txt');
    await shot(page, 'text-imported');

    // Give the first cell a voice, then the whole document.
    await cells.nth(0).click();
    const panel = page.getByTestId('voice-panel');
    // The import gave the document a default voice; choose another one.
    await expect(panel.getByTestId('voice-card')).toBeVisible();
    await panel.getByTestId('voice-switch').click();
    const voiceKey = await pickEnglishVoice(page);
    await expect(panel.getByTestId('voice-card')).toHaveAttribute('data-voice-key', voiceKey);
    await panel.getByTestId('set-file-voice').click();
    await page.getByTestId('file-voice-dialog').getByRole('button', { name: 'Voice only' }).click();
    await expect.poll(() => readDoc(projectDir, 'story.txt').cells.map((c) => c.voiceParams?.voiceKey)).toEqual([voiceKey, voiceKey, voiceKey]);
    await shot(page, 'document-voice');

    // Generate the first cell; it plays as soon as it is saved.
    await cells.nth(0).getByTestId('cell-play').click();
    await expect.poll(() => cellStatus(cells.nth(0)), { timeout: 60_000 }).toBe('done');
    const first = readDoc(projectDir, 'story.txt').cells[0];
    expect(first.status).toBe('done');
    expect(first.audioFile).toMatch(/^story\.txt\/.+\.m4a$/);
    const firstFile = path.join(projectDir, 'dravik_audio', first.audioFile!);
    expect(ffprobe(firstFile).streams[0].codec_name).toBe('aac');
    await expect
      .poll(async () => (await audioLog()).find((a) => a.event === 'playing')?.src ?? '', { timeout: 15_000 })
      .toMatch(/^http:\/\/127\.0\.0\.1:\d+\/resource\/project\/\d+\/.+\.m4a\?token=/);
    expect((await audioLog()).filter((a) => a.event === 'error')).toEqual([]);
    await shot(page, 'first-cell-generated');

    // Edit the generated cell: it becomes stale, on screen and on disk.
    const editorArea = cells.nth(0).locator('[data-cell-editor]');
    await editorArea.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' The gulls were already awake.');
    await expect.poll(() => cellStatus(cells.nth(0))).toBe('stale');
    await expect.poll(() => readDoc(projectDir, 'story.txt').cells[0].status, { timeout: 10_000 }).toBe('stale');
    await shot(page, 'cell-edited-stale');

    // Generate the new and changed cells; the merge follows.
    await page.keyboard.press('Escape');
    await page.getByTestId('generate-file').click();
    await page.getByTestId('generate-new-changed').click();
    await expect.poll(() => readDoc(projectDir, 'story.txt').cells.map((c) => c.status), { timeout: 120_000 }).toEqual(['done', 'done', 'done']);
    const merged = path.join(projectDir, 'dravik_audio', 'story.txt', 'story.txt.m4b');
    await expect.poll(() => fs.existsSync(merged), { timeout: 60_000 }).toBe(true);
    await expect(page.getByTestId('file-gen-cancel')).toBeHidden({ timeout: 30_000 });
    await expect(cells.nth(0)).toHaveAttribute('data-status', 'done');
    await shot(page, 'file-generated');

    // The merged audiobook: one chapter per cell, as long as the cells together.
    const probe = ffprobe(merged);
    expect(probe.chapters).toHaveLength(3);
    const cellSeconds = readDoc(projectDir, 'story.txt').cells.map((c) => Number(ffprobe(path.join(projectDir, 'dravik_audio', c.audioFile!)).format.duration));
    const total = Number(probe.format.duration);
    const sum = cellSeconds.reduce((a, b) => a + b, 0);
    expect(total).toBeGreaterThan(sum * 0.9);
    expect(total).toBeLessThan(sum + 3);
    for (let i = 1; i < probe.chapters.length; i++) {
      expect(Number(probe.chapters[i].start_time)).toBeGreaterThanOrEqual(Number(probe.chapters[i - 1].end_time) - 0.05);
    }

    // Play all: the cells one after another, the playing one marked.
    const playedBefore = (await audioLog()).filter((a) => a.event === 'playing').length;
    await page.getByTestId('play-all').click();
    await expect(cells.nth(0)).toHaveClass(/text-cell-wrapper--toolbar-playing/);
    await expect(page.getByTestId('playback-bar')).toBeVisible();
    await expect
      .poll(async () => (await audioLog()).filter((a) => a.event === 'playing').slice(playedBefore).map((a) => decodeURIComponent(a.src)), { timeout: 30_000 })
      .toEqual([expect.stringContaining('00001_The harbou.m4a'), expect.stringContaining('00002_Fishing bo.m4a'), expect.stringContaining('00003_By evening.m4a')]);
    await shot(page, 'play-all');
    await expect(page.getByTestId('playback-bar')).toBeHidden({ timeout: 15_000 });

    // A faster voice for the second cell: its audio is out of date at once.
    await cells.nth(1).click();
    await panel.getByTestId('voice-options').click();
    const options = page.getByTestId('voice-options-dialog');
    await options.getByTestId('voice-option-speed').fill('1.5');
    await options.getByRole('button', { name: 'Save changes' }).click();
    await expect.poll(() => cellStatus(cells.nth(1))).toBe('stale');
    expect(readDoc(projectDir, 'story.txt').cells[1]).toMatchObject({ status: 'stale', voiceParams: { voiceKey, speed: 1.5 } });
    await shot(page, 'voice-options');

    // Import the dialogue script: it opens in script mode with its roles.
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-script').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('dialogue.txt');
    await expect(cells).toHaveCount(3);
    const roles = page.getByTestId('roles-panel');
    await expect(roles).toBeVisible();
    await expect(roles.locator('[data-role="Alice"]')).toBeVisible();
    await shot(page, 'script-imported');

    // Give Alice a voice; her cells speak with it.
    await roles.locator('[data-role="Alice"]').getByTestId('role-switch-voice').click();
    const aliceKey = await pickEnglishVoice(page);
    await expect.poll(() => readDoc(projectDir, 'dialogue.txt').roles?.find((r) => r.name === 'Alice')?.voiceKey).toBe(aliceKey);
    await expect(roles.locator('[data-role="Alice"]').getByTestId('role-voice-name')).not.toHaveText('No voice');
    // A role that cells still speak cannot be deleted.
    await roles.locator('[data-role="Alice"]').getByRole('button', { name: 'Delete character' }).click();
    const refusal = page.getByTestId('delete-role-dialog');
    await expect(refusal).toContainText('Character in use');
    await refusal.getByRole('button', { name: 'OK' }).click();
    expect(readDoc(projectDir, 'dialogue.txt').roles?.map((r) => r.name)).toContain('Alice');
    const aliceCell = cells.filter({ hasText: 'Good morning' });
    await aliceCell.getByTestId('cell-play').click();
    await expect.poll(() => cellStatus(aliceCell), { timeout: 60_000 }).toBe('done');
    const doc = readDoc(projectDir, 'dialogue.txt');
    expect(doc.mode).toBe('script');
    expect(doc.cells.find((c) => c.role === 'Alice' && c.status === 'done')?.audioFile).toMatch(/\.m4a$/);
    await shot(page, 'script-cell-generated');
  } finally {
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'last.png') }).catch(() => {});
    try {
      fs.copyFileSync(path.join(dataHome, 'DravikTTS', 'app.log'), path.join(artifacts, 'app.log'));
    } catch {
      // No log yet.
    }
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  }
});
