// The smallest window the program opens, in Chinese: the first paragraph of a
// voice run, with the voice named beside its number, keeps the text width of
// the next ones, and the Tasks voice panel keeps a language tag on one line
// beside a long voice name.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test, expect, PellApp, closeFirstRunModelManager } from './pellapp';
import { createProject, readDoc, readyServer } from './road';

const VOICE_KEY = 'system:zh_CN:storyteller';
const VOICE_NAME = 'Xiaoxiao Multilingual Neural Storyteller';

test('at 1024x640: a voice run keeps its first paragraph as wide as the next, and a language tag stays on one line', async ({
  page,
}) => {
  test.setTimeout(120_000);
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'pell-small-'));
  const home = path.join(root, 'home');
  const dataHome = path.join(root, 'data');
  for (const d of [home, path.join(dataHome, 'DravikTTS')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(dataHome, 'DravikTTS', 'settings.json'), JSON.stringify({ language: 'zh' }));
  const story = path.join(root, 'story.txt');
  fs.writeFileSync(
    story,
    [
      'The harbour wakes before the town does, and the first boats leave in the grey light.',
      'By noon the market is full of voices, fish and the smell of bread from the corner.',
      'In the evening the wind turns, and the boats come home one after another.',
    ].join('\n\n') + '\n',
  );
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [story] }));

  const tts = await readyServer();
  const app = await PellApp.start({
    env: { HOME: home, XDG_DATA_HOME: dataHome, PELLAPP_DIALOG_SCRIPT: dialogs, VOCALD_URL: tts.url },
  });
  try {
    await page.setViewportSize({ width: 1024, height: 640 });
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await createProject(page, 'Small');
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();
    await expect(page.getByTestId('cell')).toHaveCount(3, { timeout: 20_000 });

    // One voice with a long name speaks the whole document.
    const db = path.join(dataHome, 'DravikTTS', 'dravik_tts.db');
    execFileSync('sqlite3', [
      db,
      `INSERT INTO voices (key, type, name, lang, engine) VALUES ('${VOICE_KEY}', 'system', '${VOICE_NAME}', 'zh', 'system')`,
    ]);
    const projectDir = path.join(home, 'Small');
    const file = path.join(projectDir, '.dravik_tts', 'files', 'story.txt.json');
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    for (const c of doc.cells) c.voiceParams = { voiceKey: VOICE_KEY, speed: 1, pitch: 1, volume: 1 };
    fs.writeFileSync(`${file}.tmp`, JSON.stringify(doc, null, 2));
    fs.renameSync(`${file}.tmp`, file);
    expect(readDoc(projectDir, 'story.txt').cells.every((c) => c.voiceParams?.voiceKey === VOICE_KEY)).toBe(true);

    // Opened again: the run's voice is named on its first paragraph only.
    await page.reload();
    await closeFirstRunModelManager(page);
    await page.getByTestId('recent-entry').first().click();
    await page.locator('[data-file-id="story.txt"]').click();
    const cells = page.getByTestId('cell');
    await expect(cells).toHaveCount(3);
    await expect(cells.nth(0).getByTestId('cell-voice')).toContainText(VOICE_NAME);
    await expect(cells.nth(1).getByTestId('cell-voice')).toHaveCount(0);
    const width = (i: number) =>
      cells
        .nth(i)
        .getByTestId('cell-body')
        .evaluate((el) => el.getBoundingClientRect().width);
    const [first, second] = [await width(0), await width(1)];
    expect(second).toBeGreaterThan(240);
    expect(Math.abs(first - second)).toBeLessThanOrEqual(1);

    // The Tasks voice panel of the document: the voice's language on one line.
    await page.getByTestId('nav-task').click();
    await page.locator('[data-testid="task-row"][data-file="story.txt"]').click();
    const row = page.getByTestId('task-voice-row');
    await expect(row).toContainText(VOICE_NAME.slice(0, 8));
    const tag = row.getByTestId('task-voice-lang');
    await expect(tag).toHaveText('中文');
    const lines = await tag.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    expect(lines).toBe(1);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
