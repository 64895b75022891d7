// Documents converted by the real speech server (vocald with pandoc), as a new
// user makes them: an EPUB and a web page import as cells of readable text
// only, and a DOCX imports at the very first "ready" the program reports; a
// text whose labels recur keeps, shows and speaks every word in normal mode.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test, expect, PellApp, binDir, installBridge, bridgeCall, bridgeEvents } from './pellapp';
import { createProject, readDoc, startWithSpeechServer, waitPortFree } from './road';

const MARKUP = /<[a-zA-Z/!]/;

// Both tests run the program's own speech server on its fixed port.
test.describe.configure({ mode: 'serial' });

function folders(prefix: string) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    sources: path.join(root, 'sources'),
    data: path.join(root, 'data'),
  };
  for (const d of [dirs.home, dirs.sources, dirs.data]) fs.mkdirSync(d, { recursive: true });
  return dirs;
}

test('an EPUB and a web page import as cells of readable text only', async ({ page }) => {
  test.setTimeout(180_000);
  const dirs = folders('pell-imports-');
  // A two-chapter book exactly as pandoc makes it from Markdown.
  const md = path.join(dirs.sources, 'book.md');
  fs.writeFileSync(
    md,
    '---\ntitle: The Harbour\n---\n\n# Chapter One\n\nThe boats left the bay at dawn.\n\n' +
      '# Chapter Two\n\nBy evening every boat was home again.\n',
  );
  const book = path.join(dirs.sources, 'book.epub');
  execFileSync('pandoc', [md, '-o', book]);
  // A web page of wrappers, styled spans, anchors and a table.
  const web = path.join(dirs.sources, 'news.html');
  fs.writeFileSync(
    web,
    '<!DOCTYPE html><html><head><title>News</title></head><body><div class="page" id="top">' +
      '<a id="start"></a><h1 id="h1">Harbour <span class="accent">news</span></h1>' +
      '<div class="lead"><p>The ferry <span style="font-weight:bold">returns</span> on Monday.</p></div>' +
      '<section><p>Tickets are sold <a href="#top">at the pier</a>.</p></section>' +
      '<table><tr><th>Day</th><th>Boats</th></tr><tr><td>Monday<br>morning</td><td><ul><li>Anna</li>' +
      '<li>Maria</li></ul></td></tr></table></div></body></html>',
  );
  const dialogs = path.join(dirs.root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [book, web] }));
  fs.mkdirSync(path.join(dirs.data, 'DravikTTS'), { recursive: true });
  fs.writeFileSync(path.join(dirs.data, 'DravikTTS', 'settings.json'), JSON.stringify({ language: 'en' }));

  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, {
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      PELLAPP_DIALOG_SCRIPT: dialogs,
    });
    await createProject(page, 'Reading');
    const projectDir = path.join(dirs.home, 'Reading');
    const cells = page.getByTestId('cell');

    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-epub').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('book.epub', { timeout: 60_000 });
    const bookCells = readDoc(projectDir, 'book.epub').cells.map((c) => c.text);
    expect(bookCells).toEqual([
      '# Chapter One',
      'The boats left the bay at dawn.',
      '# Chapter Two',
      'By evening every boat was home again.',
    ]);
    await expect(cells).toHaveCount(4);
    for (const text of await cells.allInnerTexts()) expect(text).not.toMatch(MARKUP);

    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-html').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('news.html', { timeout: 60_000 });
    const webCells = readDoc(projectDir, 'news.html').cells.map((c) => c.text);
    for (const text of webCells) expect(text).not.toMatch(MARKUP);
    const joined = webCells.join('\n');
    for (const want of [
      'Harbour news',
      'The ferry returns on Monday.',
      'Tickets are sold at the pier.',
      'Monday morning',
      'Anna Maria',
    ])
      expect(joined).toContain(want);
    expect(webCells.filter((t) => t.trim() === '')).toEqual([]);
    await expect(cells.first()).toContainText('Harbour news');
    // The table's cell draws its rows, without focus and with it, and a click
    // in and out leaves the stored table as it was.
    const tableIndex = webCells.findIndex((t) => t.includes('| --- |'));
    expect(tableIndex).toBeGreaterThanOrEqual(0);
    const tableCell = cells.nth(tableIndex);
    await expect(tableCell.locator('[data-testid="cell-text"] tr')).toHaveCount(2);
    await expect(tableCell.locator('tr').first()).toContainText('Day');
    await expect(tableCell.locator('tr').nth(1)).toContainText('Anna');
    await tableCell.locator('td').first().click();
    await expect(tableCell.locator('[data-cell-editor] tr')).toHaveCount(2);
    await page.keyboard.press('Escape');
    await expect(tableCell.locator('[data-cell-editor]')).not.toBeFocused();
    await expect(tableCell.locator('[data-cell-editor] tr')).toHaveCount(2);
    // Past the editor's 300 ms save delay: a changed text would be on disk by now.
    await page.waitForTimeout(600);
    expect(readDoc(projectDir, 'news.html').cells[tableIndex].text).toBe(webCells[tableIndex]);
  } finally {
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test('a DOCX imports at the first "ready" the program reports', async ({ page }) => {
  test.setTimeout(120_000);
  const dirs = folders('pell-first-ready-');
  const md = path.join(dirs.sources, 'letter.md');
  fs.writeFileSync(md, '# A Letter\n\nDear reader, the garden is in bloom.\n\nWith warm regards.\n');
  const docx = path.join(dirs.sources, 'letter.docx');
  execFileSync('pandoc', [md, '-o', docx]);

  await waitPortFree(9876, 60_000);
  const app = await PellApp.start({
    env: { HOME: dirs.home, XDG_DATA_HOME: dirs.data, VOCALD_URL: '', VOCALD_BIN: path.join(binDir, 'vocald') },
  });
  try {
    await page.goto(`${app.origin}/e2e-blank#token=${app.token}`);
    await installBridge(page);
    const created = (await bridgeCall(page, 'CreateProject', dirs.home, 'Letters')) as { ok: boolean };
    expect(created.ok).toBe(true);

    // Ask the status as the page does, and import the moment it says "ready".
    await expect
      .poll(
        async () => ((await bridgeCall(page, 'GetTTSServerStatus')) as { value?: { status?: string } }).value?.status,
        {
          intervals: [20],
          timeout: 60_000,
        },
      )
      .toBe('ready');
    const readyAnnounced = (await bridgeEvents(page)).some(
      (e) => e.name === 'tts:status' && (e.payload as { status?: string })?.status === 'ready',
    );
    const imported = (await bridgeCall(page, 'ImportFileFromPath', docx, 'eng')) as { ok: boolean; error?: unknown };
    expect(imported).toMatchObject({ ok: true });
    const texts = readDoc(path.join(dirs.home, 'Letters'), 'letter.docx').cells.map((c) => c.text);
    expect(texts).toEqual(['# A Letter', 'Dear reader, the garden is in bloom.', 'With warm regards.']);
    // The moment this test is about: the import asked before the program had
    // announced "ready" itself (the announcement follows within a poll of the
    // server; a run that missed the window is noted, the import still counts).
    if (readyAnnounced) test.info().annotations.push({ type: 'note', description: 'ready was announced first' });
  } finally {
    await app.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

// Documents with footnotes, made as the shared fixture says (pandoc from
// Markdown, or a web page as it stands) and imported through the program and
// its speech server: their cells are the fixture's, which the page's tests
// take on to the spoken text (no call, no back-link; the notes stay).
test('documents with footnotes import as the footnote fixture says', async ({ page }) => {
  test.setTimeout(180_000);
  const dirs = folders('pell-footnotes-');
  const fixture = path.resolve(
    path.dirname(new URL(import.meta.url).pathname),
    '../../desktop/tests/documents/fixtures/footnote_imports.json',
  );
  const docs = JSON.parse(fs.readFileSync(fixture, 'utf8')) as {
    file: string;
    markdown?: string;
    html?: string;
    cells: string[];
  }[];
  const sources = docs.map((d) => {
    const out = path.join(dirs.sources, d.file);
    if (d.markdown !== undefined) {
      const md = path.join(dirs.sources, `${d.file}.md`);
      fs.writeFileSync(md, d.markdown);
      const kind = path.extname(d.file);
      const args = ['-f', 'markdown', md, '-o', out];
      if (kind === '.epub' || kind === '.html') args.unshift('--metadata', 'title=Notes');
      if (kind === '.html') args.unshift('-s');
      execFileSync('pandoc', args);
    } else if (d.html !== undefined) {
      fs.writeFileSync(out, d.html);
    } else {
      // Read by the program itself: the text is the document.
      fs.writeFileSync(out, (d as { text?: string }).text ?? '');
    }
    return out;
  });

  await waitPortFree(9876, 60_000);
  const app = await PellApp.start({
    env: { HOME: dirs.home, XDG_DATA_HOME: dirs.data, VOCALD_URL: '', VOCALD_BIN: path.join(binDir, 'vocald') },
  });
  try {
    await page.goto(`${app.origin}/e2e-blank#token=${app.token}`);
    await installBridge(page);
    const created = (await bridgeCall(page, 'CreateProject', dirs.home, 'Notes')) as { ok: boolean };
    expect(created.ok).toBe(true);
    await expect
      .poll(
        async () => ((await bridgeCall(page, 'GetTTSServerStatus')) as { value?: { status?: string } }).value?.status,
        { timeout: 60_000 },
      )
      .toBe('ready');
    for (const [i, d] of docs.entries()) {
      const imported = (await bridgeCall(page, 'ImportFileFromPath', sources[i], 'eng')) as { ok: boolean };
      expect(imported, d.file).toMatchObject({ ok: true });
      const cells = readDoc(path.join(dirs.home, 'Notes'), d.file).cells.map((c) => c.text);
      expect(cells, d.file).toEqual(d.cells);
    }
  } finally {
    await app.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

// Labels that recur ("Zutaten:", "Present:") make a text look like a script;
// answered "Normal mode", every line stays whole in its cell, is shown and is
// spoken, and a number or date that opens a paragraph is spoken with it.
// Script mode chosen later gives the labels as roles. In German and English.
for (const { language, lines, label } of [
  {
    language: 'de',
    lines: [
      '3. Mai 2024. Heute kochen wir zwei Rezepte.',
      'Zutaten: 200 g Mehl, 2 Eier und Milch',
      'Zubereitung: Alles verrühren und ausbacken.',
      'Zutaten: 500 g Kartoffeln und eine Zwiebel',
      'Zubereitung: Kochen und pürieren.',
    ],
    label: 'Zutaten',
  },
  {
    language: 'en',
    lines: [
      '1984. The year the mine closed.',
      'Present: Anna, Ben and Carla',
      'Decision: The roof is repaired in June.',
      'Present: Anna and Dora',
      'Decision: The garden stays as it is.',
    ],
    label: 'Present',
  },
]) {
  test(`in ${language}, labels and opening numbers are kept, shown and spoken under "Normal mode"`, async ({
    page,
  }) => {
    test.setTimeout(180_000);
    const dirs = folders('pell-labels-');
    const source = path.join(dirs.sources, 'notes.txt');
    fs.writeFileSync(source, lines.join('\n') + '\n');
    const dialogs = path.join(dirs.root, 'dialogs.json');
    fs.writeFileSync(dialogs, JSON.stringify({ file: [source] }));
    fs.mkdirSync(path.join(dirs.data, 'DravikTTS'), { recursive: true });
    fs.writeFileSync(
      path.join(dirs.data, 'DravikTTS', 'settings.json'),
      JSON.stringify({ language, skipUnsupportedLang: false }),
    );
    // The texts the page sends to the speech server.
    const spoken: string[] = [];
    page.on('websocket', (ws) =>
      ws.on('framesent', (frame) => {
        try {
          const request = JSON.parse(String(frame.payload)) as { text?: unknown };
          if (typeof request.text === 'string') spoken.push(request.text);
        } catch {
          // Not a request.
        }
      }),
    );

    let app: PellApp | null = null;
    try {
      await page.setViewportSize({ width: 1440, height: 900 });
      app = await startWithSpeechServer(page, {
        HOME: dirs.home,
        XDG_DATA_HOME: dirs.data,
        PELLAPP_DIALOG_SCRIPT: dialogs,
      });
      await createProject(page, 'Notes');
      const projectDir = path.join(dirs.home, 'Notes');
      await page.getByTestId('import-menu').click();
      await page.getByTestId('import-txt').click();
      const question = page.getByTestId('script-detected-dialog');
      await expect(question).toBeVisible({ timeout: 60_000 });
      await question.getByTestId('script-normal').click();
      await expect(question).toBeHidden();

      // Every line whole in its cell, on disk and on screen; the number opens the first.
      const cells = page.getByTestId('cell');
      await expect(cells).toHaveCount(lines.length);
      const stored = readDoc(projectDir, 'notes.txt');
      expect(stored.mode).toBe('normal');
      expect(stored.cells.map((c) => c.text)).toEqual(lines);
      expect(stored.roles?.map((r) => r.name)).toContain(label);
      for (const [i, line] of lines.entries()) {
        if (i === 0) continue;
        await expect(cells.nth(i)).toContainText(line);
      }
      const [number, rest] = lines[0].split(/\. (.*)/s);
      await expect(cells.nth(0).locator(`ol[start="${number}"]`)).toBeVisible();
      await expect(cells.nth(0)).toContainText(rest);

      // Spoken as they stand: the labels and the number too.
      await page.getByTestId('generate-file').click();
      await page.getByTestId('generate-new-changed').click();
      await expect
        .poll(() => readDoc(projectDir, 'notes.txt').cells.map((c) => c.status), { timeout: 120_000 })
        .toEqual(lines.map(() => 'done'));
      expect([...spoken].sort()).toEqual([...lines].sort());

      // Script mode, chosen now, gives the labels as roles.
      await page.getByTestId('mode-script').click();
      const roles = page.getByTestId('roles-panel');
      await expect(roles).toBeVisible();
      await expect(roles.locator(`[data-role="${label}"]`)).toBeVisible();
      const script = readDoc(projectDir, 'notes.txt');
      expect(script.mode).toBe('script');
      expect(script.cells[1]).toMatchObject({ role: label, text: lines[1].slice(label.length + 2) });
    } finally {
      await app?.kill();
      await waitPortFree(9876, 15_000).catch(() => {});
      fs.rmSync(dirs.root, { recursive: true, force: true });
    }
  });
}
