// A large plain text from outside the project: the sidebar names it while it
// is imported, the progress moves with the work, and its first cells show.
import fs from 'node:fs';
import path from 'node:path';
import { test, expect, PellApp, closeFirstRunModelManager } from './pellapp';
import { readyServer } from './road';

test('a large text: named in the sidebar while it is imported, progress that moves, then its first cells', async ({
  page,
}) => {
  test.setTimeout(120_000);
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'pell-large-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  const words = 'river stone light after quiet north window paper green music'.split(' ');
  const paragraphs: string[] = [];
  for (let i = 0; i < 60_000; i++) {
    const n = 8 + (i % 8);
    paragraphs.push(
      `Line ${i + 1} ${Array.from({ length: n }, (_, k) => words[(i * 7 + k) % words.length]).join(' ')}.`,
    );
  }
  const source = path.join(root, 'long.txt');
  fs.writeFileSync(source, paragraphs.join('\n\n') + '\n');
  const script = path.join(root, 'dialogs.json');
  fs.writeFileSync(script, JSON.stringify({ file: [source] }));

  const tts = await readyServer();
  const app = await PellApp.start({
    env: { HOME: home, PELLAPP_DIALOG_SCRIPT: script, VOCALD_URL: tts.url },
  });
  try {
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await page.getByTestId('create-project').click();
    const dialog = page.getByTestId('create-project-dialog');
    await dialog.getByTestId('create-name').fill('Long');
    await dialog.getByTestId('create-submit').click();
    await expect(page.getByTestId('sidebar-project-name')).toHaveText('Long');

    // Every state of the sidebar's file list from the click on, as the page draws it.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { seen: string[] }).seen = seen;
      const list = document.querySelector('[data-testid="file-list"]')!;
      new MutationObserver(() => {
        const text = list.textContent ?? '';
        if (seen[seen.length - 1] !== text) seen.push(text);
      }).observe(list, { subtree: true, childList: true, characterData: true });
    });
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();

    await expect(page.getByTestId('cell').first()).toContainText('Line 1 river', { timeout: 60_000 });
    await expect(page.locator('[data-file-id="long.txt"]')).toBeVisible();
    const seen = await page.evaluate(() => (window as unknown as { seen: string[] }).seen);
    expect(seen.some((s) => s.includes('No files yet'))).toBe(false);
    const shown = seen.map((s) => /Converting "long\.txt"\.\.\. (\d+)%/.exec(s)).filter((m) => m !== null);
    const percents = shown.map((m) => Number(m![1]));
    expect(percents.length).toBeGreaterThan(1);
    expect(percents.some((p) => p > 0 && p < 100)).toBe(true);
    expect([...percents].sort((a, b) => a - b)).toEqual(percents);

    const doc = JSON.parse(fs.readFileSync(path.join(home, 'Long', '.dravik_tts', 'files', 'long.txt.json'), 'utf8'));
    expect(doc.cells).toHaveLength(60_000);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
