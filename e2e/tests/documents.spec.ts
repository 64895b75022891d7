// A document whose source changed behind the program's back, in the real
// program and its page: a reparse whose import fails leaves the document and
// its data file as they were, and says why; a reparsed script is asked the
// script question again, as a script is when it is first imported; a copy of a
// project never offers to reparse an outside document from a file of its name.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { test, expect, PellApp, closeFirstRunModelManager, postCall } from './pellapp';
import { readyServer } from './road';

// Opens the project `dir` in the page, then its document `name`, whose source
// changed, and answers the change notice with "Reparse"; the notice answered.
async function reparseInThePage(page: Page, app: PellApp, dir: string, name: string): Promise<Locator> {
  await postCall(app, 1, 'OpenProject', [dir]);
  await page.goto(app.url);
  await closeFirstRunModelManager(page);
  await page.getByTestId('recent-entry').first().click();
  await page.locator(`[data-file-id="${name}"]`).click();
  const notice = page.getByTestId('file-modified-dialog');
  await expect(notice).toBeVisible();
  await notice.getByTestId('reparse').click();
  return notice;
}

test('a reparse whose import fails keeps the document and its data file', async ({ page }) => {
  test.setTimeout(120_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-reparse-'));
  const dir = path.join(root, 'Book');
  fs.mkdirSync(path.join(dir, '.dravik_tts', 'files'), { recursive: true });
  const imported = 'The first paragraph.\n\nThe second one.\n';
  const source = path.join(dir, 'story.txt');
  const doc = {
    fileName: 'story.txt',
    mode: 'normal',
    roles: null,
    cells: [
      { id: '1', text: 'The first paragraph, edited by hand.', type: 'paragraph', status: 'idle' },
      { id: '2', text: 'The second one.', type: 'paragraph', status: 'idle' },
    ],
    defaultVoiceParams: { voiceKey: '', speed: 1, pitch: 1, volume: 1 },
    originalMd5: crypto.createHash('md5').update(imported).digest('hex'),
    sourcePath: source,
    // This version's record of a file in the project: the opening settles nothing in it.
    sourceInProject: true,
    projectSource: 'story.txt',
    updatedAt: '2026-12-13T00:00:00Z',
  };
  const dataFile = path.join(dir, '.dravik_tts', 'files', 'story.txt.json');
  fs.writeFileSync(dataFile, JSON.stringify(doc, null, 2));
  // The source now holds something the import refuses: no text at all.
  fs.writeFileSync(source, Buffer.alloc(200, 1));
  const before = fs.readFileSync(dataFile);

  const tts = await readyServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
  try {
    const dialog = await reparseInThePage(page, app, dir, 'story.txt');

    await expect(page.getByText('not a text file')).toBeVisible();
    await expect(dialog).toBeHidden();
    const cells = page.getByTestId('cell');
    await expect(cells).toHaveCount(2);
    await expect(cells.first()).toContainText('edited by hand');
    expect(fs.existsSync(dataFile) && fs.readFileSync(dataFile).equals(before)).toBe(true);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('a reparsed script is asked the script question again', async ({ page }) => {
  test.setTimeout(120_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-reparse-'));
  const dir = path.join(root, 'Play');
  fs.mkdirSync(path.join(dir, '.dravik_tts', 'files'), { recursive: true });
  const imported = 'Alice: Hello, Bob.\nBob: Hello, Alice.\n';
  const source = path.join(dir, 'play.txt');
  const doc = {
    fileName: 'play.txt',
    mode: 'script',
    roles: [
      { name: 'Alice', voiceKey: '', speed: 1, pitch: 1, volume: 1 },
      { name: 'Bob', voiceKey: '', speed: 1, pitch: 1, volume: 1 },
    ],
    cells: [
      { id: '1', text: 'Hello, Bob.', type: 'paragraph', status: 'idle', role: 'Alice' },
      { id: '2', text: 'Hello, Alice.', type: 'paragraph', status: 'idle', role: 'Bob' },
    ],
    defaultVoiceParams: { voiceKey: '', speed: 1, pitch: 1, volume: 1 },
    originalMd5: crypto.createHash('md5').update(imported).digest('hex'),
    sourcePath: source,
    updatedAt: '2026-12-13T00:00:00Z',
    scriptCapable: true,
  };
  const dataFile = path.join(dir, '.dravik_tts', 'files', 'play.txt.json');
  fs.writeFileSync(dataFile, JSON.stringify(doc, null, 2));
  // The source was appended to after the import.
  fs.writeFileSync(source, imported + 'Alice: How are you?\nBob: Fine, thanks.\n');

  const tts = await readyServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
  try {
    await reparseInThePage(page, app, dir, 'play.txt');

    const question = page.getByTestId('script-detected-dialog');
    await expect(question).toBeVisible();
    // Nothing chose a mode meanwhile: the document waits for the answer.
    expect(JSON.parse(fs.readFileSync(dataFile, 'utf8')).mode).toBe('');
    await question.getByTestId('script-script').click();
    await expect(question).toBeHidden();
    await expect(page.getByTestId('cell')).toHaveCount(4);
    const stored = JSON.parse(fs.readFileSync(dataFile, 'utf8'));
    expect(stored.mode).toBe('script');
    expect(stored.cells.map((c: { role?: string }) => c.role)).toEqual(['Alice', 'Bob', 'Alice', 'Bob']);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('a script imported from the menu is asked the script question', async ({ page }) => {
  test.setTimeout(120_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-import-script-'));
  const dir = path.join(root, 'Play');
  fs.mkdirSync(path.join(dir, '.dravik_tts', 'files'), { recursive: true });
  const source = path.join(root, 'station.txt');
  fs.writeFileSync(source, 'Alice: Is this the right platform?\nBob: It is.\nAlice: Thank you.\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [source] }));
  const dataFile = path.join(dir, '.dravik_tts', 'files', 'station.txt.json');

  const tts = await readyServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url, PELLAPP_DIALOG_SCRIPT: dialogs } });
  try {
    await postCall(app, 1, 'OpenProject', [dir]);
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await page.getByTestId('recent-entry').first().click();
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();

    const question = page.getByTestId('script-detected-dialog');
    await expect(question).toBeVisible();
    await expect(page.getByTestId('editor-file-name')).toHaveText('station.txt');
    // Nothing chose a mode meanwhile: the cells still hold the speakers' names.
    const waiting = JSON.parse(fs.readFileSync(dataFile, 'utf8'));
    expect(waiting.mode).toBe('');
    expect(waiting.cells.map((c: { text: string }) => c.text)).toEqual([
      'Alice: Is this the right platform?',
      'Bob: It is.',
      'Alice: Thank you.',
    ]);
    await question.getByTestId('script-script').click();
    await expect(question).toBeHidden();
    await expect(page.getByTestId('roles-panel')).toBeVisible();
    const stored = JSON.parse(fs.readFileSync(dataFile, 'utf8'));
    expect(stored.mode).toBe('script');
    expect(stored.cells.map((c: { role?: string }) => c.role)).toEqual(['Alice', 'Bob', 'Alice']);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test("a copied project's outside document takes no project file of its name for its source", async ({ page }) => {
  test.setTimeout(120_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-copied-source-'));
  const dir = path.join(root, 'Book');
  const copy = path.join(root, 'Book copy');
  fs.mkdirSync(path.join(dir, '.dravik_tts', 'files'), { recursive: true });
  // An older draft in the project folder, never imported, of the outside file's name.
  fs.writeFileSync(path.join(dir, 'chapter.txt'), 'FOLDER DRAFT of the chapter, an older file.\n');
  const source = path.join(root, 'outside', 'chapter.txt');
  fs.mkdirSync(path.dirname(source));
  fs.writeFileSync(source, 'The chapter as the user wrote it.\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [source] }));
  const dataFile = (project: string) => path.join(project, '.dravik_tts', 'files', 'chapter.txt.json');

  const tts = await readyServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url, PELLAPP_DIALOG_SCRIPT: dialogs } });
  try {
    await postCall(app, 1, 'OpenProject', [dir]);
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await page.getByTestId('recent-entry').first().click();
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('chapter.txt');
    await expect(page.getByTestId('cell').first()).toContainText('as the user wrote it');
    // The user's edit, saved. The first cell is selected once the document is open.
    const editor = page.getByTestId('cell').first().locator('[data-cell-editor]');
    await expect(editor).toBeVisible();
    await editor.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' MY EDITED, an hour of work');
    await expect
      .poll(() => JSON.parse(fs.readFileSync(dataFile(dir), 'utf8')).cells[0].text, { timeout: 10_000 })
      .toBe('The chapter as the user wrote it. MY EDITED, an hour of work');

    fs.cpSync(dir, copy, { recursive: true, preserveTimestamps: true, verbatimSymlinks: true });
    const before = fs.readFileSync(dataFile(copy));
    await postCall(app, 2, 'OpenProject', [copy]);
    await page.reload();
    await closeFirstRunModelManager(page);
    await expect(page.getByTestId('recent-entry').first()).toContainText('Book copy');
    await page.getByTestId('recent-entry').first().click();
    await page.locator('[data-file-id="chapter.txt"]').click();
    // The change check is answered before the cells show: no notice offers a reparse.
    await expect(page.getByTestId('editor-file-name')).toHaveText('chapter.txt');
    await expect(page.getByTestId('cell').first()).toContainText('MY EDITED, an hour of work');
    await expect(page.getByTestId('file-modified-dialog')).toBeHidden();
    expect(fs.readFileSync(dataFile(copy)).equals(before)).toBe(true);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
