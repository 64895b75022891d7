// The document road in the real program and its real page: welcome, create a
// project, import a text file, edit a cell, and find the edit saved.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import type { AddressInfo } from 'node:net';
import type { Page } from '@playwright/test';
import { test, expect, PellApp, closeFirstRunModelManager } from './pellapp';
import { readyServer } from './road';

const artifacts = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../artifacts');

async function shot(page: Page, name: string) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name) });
}

function readDoc(projectDir: string, fileName: string): { cells: { id: string; text: string; status: string }[] } {
  return JSON.parse(fs.readFileSync(path.join(projectDir, '.dravik_tts', 'files', `${fileName}.json`), 'utf8'));
}

test('welcome, create a project, import a text, edit a cell, and the edit is saved', async ({ page }) => {
  test.setTimeout(90_000);
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'pell-ws-'));
  const home = path.join(root, 'home');
  const sources = path.join(root, 'sources');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(sources, { recursive: true });
  const story = path.join(sources, 'story.txt');
  fs.writeFileSync(story, 'The first paragraph of the story.\n\nA second paragraph follows here.\n\nAnd the third one ends it.\n');
  // The import picker answers with the story file.
  const script = path.join(root, 'dialogs.json');
  fs.writeFileSync(script, JSON.stringify({ file: [story] }));

  const tts = await readyServer();
  const app = await PellApp.start({ env: { HOME: home, PELLAPP_DIALOG_SCRIPT: script, VOCALD_URL: tts.url } });
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    const welcome = page.getByTestId('welcome');
    await expect(welcome).toBeVisible();
    await expect(page.getByTestId('sample-card')).toBeVisible();
    await shot(page, 'workspace-welcome.png');

    // A new project in the default folder (the home folder here).
    await page.getByTestId('create-project').click();
    const dialog = page.getByTestId('create-project-dialog');
    await expect(dialog.getByTestId('create-parent')).toHaveText(home);
    await dialog.getByTestId('create-name').fill('con');
    await expect(dialog.getByTestId('create-submit')).toBeDisabled();
    await dialog.getByTestId('create-name').fill('  My Book ');
    await dialog.getByTestId('create-submit').click();
    await expect(page.getByTestId('sidebar-project-name')).toHaveText('My Book');
    const projectDir = path.join(home, 'My Book');
    expect(fs.existsSync(path.join(projectDir, '.dravik_tts', '.project.json'))).toBe(true);

    // Import the text through the menu.
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();
    const cellsShown = page.getByTestId('cell');
    await expect(cellsShown).toHaveCount(3);
    await expect(page.getByTestId('editor-file-name')).toHaveText('story.txt');
    await expect(cellsShown.nth(1)).toContainText('A second paragraph follows here.');
    await expect(page.locator('[data-file-id="story.txt"]')).toBeVisible();
    await shot(page, 'workspace-imported.png');

    // Edit the second cell.
    await cellsShown.nth(1).click();
    const editorArea = cellsShown.nth(1).locator('[data-cell-editor]');
    await expect(editorArea).toBeVisible();
    await editorArea.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' Edited by hand.');
    const secondId = (await cellsShown.nth(1).getAttribute('data-cell-id'))!;
    await expect
      .poll(() => readDoc(projectDir, 'story.txt').cells.find((c) => c.id === secondId)?.text, { timeout: 10_000 })
      .toBe('A second paragraph follows here. Edited by hand.');
    await shot(page, 'workspace-edited.png');

    // Reopening the project shows the edit.
    await page.reload();
    await closeFirstRunModelManager(page);
    await expect(page.getByTestId('welcome')).toBeVisible();
    await page.getByTestId('recent-entry').first().click();
    await page.locator('[data-file-id="story.txt"]').click();
    await expect(page.getByTestId('cell').nth(1)).toContainText('Edited by hand.');
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
