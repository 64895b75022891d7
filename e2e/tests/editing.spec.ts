// Typing into the real page's cells: presses around a cell's text keep the
// keys in its editor (letter hotkeys such as D never see them), presses
// outside the cell list or of other mouse buttons disarm those hotkeys, Escape
// out of a cell's text arms them on its frame (where capitals typed under Caps
// Lock are still text) and Ctrl+Z undoes their deletions and those of the
// trash button, each cell back in its place (a spoken one, after a rename,
// with its own audio), the first click puts
// the caret where it lands, undo and redo past either end of the
// history change nothing, and a Markdown table pasted as plain text stays one
// table. Every result is read from the document's data file.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { test, expect, PellApp, bridgeCall, closeFirstRunModelManager, installBridge, postCall } from './pellapp';
import { makeProject, readDoc, readyServer } from './road';

const TABLE = '| City | Pop |\n| --- | --- |\n| Oslo | 700 |';

const storedCells = (projectDir: string) => readDoc(projectDir, 'story.txt').cells;

/** The program on a project with one document of these cells, the document open in the page. */
async function openDocument(
  page: Page,
  texts: string[],
  use: (projectDir: string) => Promise<void>,
  prepare?: (projectDir: string) => void,
) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-editing-'));
  const projectDir = makeProject(root, 'Editing Project', texts);
  prepare?.(projectDir);
  const tts = await readyServer();
  const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
  try {
    await postCall(app, 1, 'OpenProject', [projectDir]);
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(app.url);
    await closeFirstRunModelManager(page);
    await page.getByTestId('recent-entry').first().click();
    await page.locator('[data-file-id="story.txt"]').click();
    await expect(page.getByTestId('cell')).toHaveCount(texts.length);
    await use(projectDir);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

/** A press on a cell's own padding below its text: no text, no button. */
async function pressEmptyArea(page: Page, index: number) {
  const box = (await page.getByTestId('cell').nth(index).boundingBox())!;
  await page.mouse.click(box.x + box.width / 2, box.y + box.height - 3);
}

const SENTENCE = ' And then the dog barked';

for (const [name, index, presses] of [
  ['twice on a cell not yet selected', 1, 2],
  ['once on the cell that is already selected', 0, 1],
] as const) {
  test(`a press ${name} outside its text keeps typing in the cell: "d" and a space delete nothing`, async ({
    page,
  }) => {
    test.setTimeout(90_000);
    const texts = ['The first paragraph.', 'The second paragraph.'];
    await openDocument(page, texts, async (projectDir) => {
      const cell = page.getByTestId('cell').nth(index);
      // The first cell is selected once the document is open.
      await expect(page.getByTestId('cell').first().locator('[data-cell-editor]')).toBeVisible();
      for (let i = 0; i < presses; i++) await pressEmptyArea(page, index);
      // The pointer leaves the cell, so that the space bar is no play hotkey either.
      const header = (await page.getByTestId('editor-file-name').boundingBox())!;
      await page.mouse.move(header.x + header.width / 2, header.y + header.height / 2);
      await page.keyboard.type(SENTENCE);
      const want = texts.map((t, i) => (i === index ? `${t}${SENTENCE}` : t));
      await expect
        .poll(() => storedCells(projectDir).map((c) => c.text), {
          timeout: 10_000,
        })
        .toEqual(want);
      await expect(page.getByTestId('delete-cell-dialog')).toHaveCount(0);
      await expect(page.getByTestId('cell')).toHaveCount(texts.length);
      await expect(cell).toContainText(`${texts[index]}${SENTENCE}`);
      await expect(cell.locator('[data-cell-editor]')).toBeFocused();
    });
  });
}

// Presses outside the cell list, or of other buttons than the left one on the
// selected cell, each followed by typing that holds both delete keys (D,
// Shift+D) and spaces (which would confirm the delete dialog): the cell stays
// selected, but the keys reach no cell hotkey.
const OUTSIDE: [string, (page: Page) => Promise<void>][] = [
  [
    "the voice panel's empty area",
    async (page) => {
      const box = (await page.getByTestId('side-panel').boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height - 20);
    },
  ],
  [
    "the sidebar's empty area",
    async (page) => {
      const box = (await page.getByTestId('file-list').boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height - 20);
    },
  ],
  ['the document name', (page) => page.getByTestId('editor-file-name').click()],
  // Presses that focus the selected cell's frame without the road meant for its delete keys.
  [
    "the selected cell's number, by a right click",
    (page) => page.getByTestId('cell').nth(1).getByText('#2', { exact: true }).click({ button: 'right' }),
  ],
  [
    "the selected cell's padding, by a middle click",
    async (page) => {
      const box = (await page.getByTestId('cell').nth(1).boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height - 3, { button: 'middle' });
    },
  ],
];

for (const [target, press] of OUTSIDE) {
  test(`typing after a press on ${target} deletes no paragraph`, async ({ page }) => {
    test.setTimeout(90_000);
    const texts = ['The first paragraph.', 'The second paragraph.', 'The third paragraph.'];
    await openDocument(page, texts, async (projectDir) => {
      const cells = page.getByTestId('cell');
      await cells.nth(1).getByTestId('cell-text').click();
      await expect(cells.nth(1).locator('[data-cell-editor]')).toBeFocused();
      await press(page);
      await expect(cells.nth(1).locator('[data-cell-editor]')).not.toBeFocused();
      await page.keyboard.type('Dear dog, Did Dad add it? D d D');
      await expect(page.getByTestId('delete-cell-dialog')).toHaveCount(0);
      await expect(cells).toHaveCount(texts.length);
      // A later edit's save comes after any deletion the keys could have sent.
      await cells.nth(2).getByTestId('cell-text').click();
      await page.keyboard.press('End');
      await page.keyboard.type(' End.');
      const want = [texts[0], texts[1], `${texts[2]} End.`];
      await expect
        .poll(() => storedCells(projectDir).map((c) => c.text), {
          timeout: 10_000,
        })
        .toEqual(want);
    });
  });
}

test("right and middle presses on the selected cell's trash button or voice chip leave no button that a Space presses", async ({
  page,
}) => {
  test.setTimeout(90_000);
  const texts = ['The first paragraph.', 'The second paragraph.', 'The third paragraph.'];
  await openDocument(page, texts, async (projectDir) => {
    const cells = page.getByTestId('cell');
    await expect(cells.first().locator('[data-cell-editor]')).toBeFocused();
    for (const testId of ['cell-delete', 'cell-voice']) {
      for (const button of ['right', 'middle'] as const) {
        await cells.first().hover();
        await cells.first().getByTestId(testId).click({ button });
        // The pointer leaves the cells, so that the space bar is no play hotkey.
        const header = (await page.getByTestId('editor-file-name').boundingBox())!;
        await page.mouse.move(header.x + header.width / 2, header.y + header.height / 2);
        await expect(page.locator(`[data-testid="${testId}"]:focus`)).toHaveCount(0);
        await page.keyboard.press('Space');
        await expect(page.getByTestId('voice-picker')).toHaveCount(0);
        await expect(cells).toHaveCount(texts.length);
        await cells.first().locator('[data-cell-editor]').click();
      }
    }
    // A later edit's save comes after any deletion a press could have sent.
    await cells.nth(2).getByTestId('cell-text').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' End.');
    await expect
      .poll(() => storedCells(projectDir).map((c) => c.id), { timeout: 10_000 })
      .toEqual(['1700000000000', '1700000000001', '1700000000002']);
    await expect.poll(() => storedCells(projectDir)[2].text, { timeout: 10_000 }).toBe(`${texts[2]} End.`);
  });
});

test("Escape out of a cell's text puts the delete keys on its frame; Ctrl+Z brings deleted cells back", async ({
  page,
}) => {
  test.setTimeout(90_000);
  const texts = ['The first paragraph.', 'The second paragraph.', 'The third paragraph.'];
  await openDocument(page, texts, async (projectDir) => {
    const cells = page.getByTestId('cell');
    const stored = () => storedCells(projectDir).map((c) => c.text);
    await cells.nth(1).getByTestId('cell-text').click();
    await expect(cells.nth(1).locator('[data-cell-editor]')).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(cells.nth(1)).toBeFocused();
    // The pointer leaves the cells, so that the space bar is no play hotkey.
    const header = (await page.getByTestId('editor-file-name').boundingBox())!;
    await page.mouse.move(header.x + header.width / 2, header.y + header.height / 2);
    // D asks first, with Delete focused: a space confirms.
    await page.keyboard.press('d');
    await expect(page.getByTestId('delete-cell-confirm')).toBeFocused();
    await page.keyboard.press('Space');
    await expect.poll(stored, { timeout: 10_000 }).toEqual([texts[0], texts[2]]);
    // The next cell is selected with the focus on its frame: Shift+D deletes it at once.
    await expect(cells.nth(1)).toBeFocused();
    await expect(cells.nth(1)).toContainText(texts[2]);
    await page.keyboard.press('Shift+D');
    await expect.poll(stored, { timeout: 10_000 }).toEqual([texts[0]]);
    await expect(page.getByText('Paragraph #2 deleted. Press Ctrl+Z to bring it back.')).toBeVisible();
    // Undo, latest first, each back in its place.
    await page.keyboard.press('Control+z');
    await expect.poll(stored, { timeout: 10_000 }).toEqual([texts[0], texts[2]]);
    await page.keyboard.press('Control+z');
    await expect.poll(stored, { timeout: 10_000 }).toEqual(texts);
    await expect(cells).toHaveCount(3);
    await expect(cells.nth(1)).toContainText(texts[1]);
    // A second Escape clears the selection; the keys then do nothing.
    await page.keyboard.press('Escape');
    await expect(page.locator('[data-cell-frame]')).toHaveCount(0);
    await page.keyboard.press('Shift+D');
    await page.keyboard.press('Control+z');
    await expect(cells).toHaveCount(3);
    expect(stored()).toEqual(texts);
  });
});

test("capitals typed under Caps Lock on a cell's frame are no delete key", async ({ page }) => {
  test.setTimeout(90_000);
  const texts = ['The first paragraph.', 'The second paragraph.', 'The third paragraph.'];
  await openDocument(page, texts, async (projectDir) => {
    const cells = page.getByTestId('cell');
    await cells.nth(1).getByTestId('cell-text').click();
    await page.keyboard.press('Escape');
    await expect(cells.nth(1)).toBeFocused();
    const header = (await page.getByTestId('editor-file-name').boundingBox())!;
    await page.mouse.move(header.x + header.width / 2, header.y + header.height / 2);
    // Caps Lock gives capitals without Shift, as typed here.
    await page.keyboard.type('DEAR DAD DID ADD IT ');
    await expect(page.getByTestId('delete-cell-dialog')).toHaveCount(0);
    await expect(cells).toHaveCount(3);
    // A later edit's save comes after any deletion the keys could have sent.
    await cells.nth(2).getByTestId('cell-text').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' End.');
    await expect
      .poll(() => storedCells(projectDir).map((c) => c.text), { timeout: 10_000 })
      .toEqual([texts[0], texts[1], `${texts[2]} End.`]);
  });
});

test('a deletion by the trash button is undone by Ctrl+Z, and each cell comes back in its place', async ({ page }) => {
  test.setTimeout(90_000);
  const texts = ['Alpha.', 'Bravo.', 'Charlie.', 'Delta.', 'Echo.', 'Foxtrot.'];
  await openDocument(page, texts, async (projectDir) => {
    const cells = page.getByTestId('cell');
    const stored = () => storedCells(projectDir).map((c) => c.text);
    // B by key, then A by its trash button.
    await cells.nth(1).getByTestId('cell-text').click();
    await page.keyboard.press('Escape');
    await page.keyboard.press('Shift+D');
    await expect.poll(stored, { timeout: 10_000 }).toEqual([texts[0], ...texts.slice(2)]);
    await cells.nth(0).hover();
    await cells.nth(0).getByTestId('cell-delete').click();
    await expect.poll(stored, { timeout: 10_000 }).toEqual(texts.slice(2));
    await expect(page.getByText('Paragraph #1 deleted. Press Ctrl+Z to bring it back.')).toBeVisible();
    // The pointer leaves the cells; Ctrl+Z brings back A, then B after it.
    const header = (await page.getByTestId('editor-file-name').boundingBox())!;
    await page.mouse.move(header.x + header.width / 2, header.y + header.height / 2);
    await page.keyboard.press('Control+z');
    await expect.poll(stored, { timeout: 10_000 }).toEqual([texts[0], ...texts.slice(2)]);
    await page.keyboard.press('Control+z');
    await expect.poll(stored, { timeout: 10_000 }).toEqual(texts);
    await expect(cells).toContainText(texts);
  });
});

test('the first click into a cell puts the caret where it lands, also in a table', async ({ page }) => {
  test.setTimeout(90_000);
  const texts = ['The first paragraph.', 'Words at the start and at the end.', TABLE];
  await openDocument(page, texts, async (projectDir) => {
    const cells = page.getByTestId('cell');
    // At the left edge of the paragraph's text: the caret goes before its first word.
    const text = cells.nth(1).getByTestId('cell-text');
    const box = (await text.boundingBox())!;
    await page.mouse.click(box.x + 1, box.y + box.height / 2);
    await expect(cells.nth(1).locator('[data-cell-editor]')).toBeFocused();
    await page.keyboard.type('New ');
    // At the end of the table's first header: the caret stays in that header.
    const header = cells.nth(2).locator('th').first();
    const th = (await header.boundingBox())!;
    await header.click({ position: { x: th.width - 4, y: th.height / 2 } });
    await expect(cells.nth(2).locator('[data-cell-editor]')).toBeFocused();
    await page.keyboard.type(' name');
    await expect
      .poll(() => storedCells(projectDir).map((c) => c.text), {
        timeout: 10_000,
      })
      .toEqual([texts[0], `New ${texts[1]}`, TABLE.replace('| City |', '| City name |')]);
  });
});

// A first press on the row above an unselected cell's text (its number, its
// long-text badge) selects the cell with the caret at the start of its text.
const LONG = `${'A long paragraph that goes on and on. '.repeat(14)}The end.`;
for (const [part, locate] of [
  ['number', (cell: Locator) => cell.getByText('#2', { exact: true })],
  ['long-text badge', (cell: Locator) => cell.getByText(/^[\d,]+ chars$/)],
] as const) {
  test(`a first press on an unselected cell's ${part} selects it with the caret at the start`, async ({ page }) => {
    test.setTimeout(90_000);
    const texts = ['The first paragraph.', LONG];
    await openDocument(page, texts, async (projectDir) => {
      const cell = page.getByTestId('cell').nth(1);
      await locate(cell).click();
      await expect(cell.locator('[data-cell-editor]')).toBeFocused();
      await page.keyboard.type('New ');
      await expect
        .poll(() => storedCells(projectDir).map((c) => c.text), { timeout: 10_000 })
        .toEqual([texts[0], `New ${LONG}`]);
    });
  });
}

test('undo and redo past either end of the history change nothing', async ({ page }) => {
  test.setTimeout(90_000);
  await openDocument(page, ['Start.'], async (projectDir) => {
    const area = page.getByTestId('cell').first().locator('[data-cell-editor]');
    await area.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' More.');
    await expect(area).toHaveText('Start. More.');
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Control+z');
      await expect(area).toHaveText('Start.');
    }
    for (const redo of ['Control+Shift+z', 'Control+Shift+Z', 'Control+y']) {
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press(redo);
        await expect(area).toHaveText('Start. More.');
      }
    }
    await expect.poll(() => storedCells(projectDir)[0].text, { timeout: 10_000 }).toBe('Start. More.');
  });
});

test('a Markdown table pasted as plain text is stored as one table, one line per row', async ({ page }) => {
  test.setTimeout(90_000);
  await openDocument(page, ['Largest cities:'], async (projectDir) => {
    const area = page.getByTestId('cell').first().locator('[data-cell-editor]');
    await area.click();
    await page.keyboard.press('End');
    const pasted = '| City | Pop |\n| --- | --- |\n| Oslo | 700 |\n| Bergen | 290 |';
    await area.evaluate((el, text) => {
      const data = new DataTransfer();
      data.setData('text/plain', text);
      el.dispatchEvent(
        new ClipboardEvent('paste', {
          clipboardData: data,
          bubbles: true,
          cancelable: true,
        }),
      );
    }, pasted);
    await expect(area.locator('table')).toHaveCount(1);
    await expect.poll(() => storedCells(projectDir)[0].text, { timeout: 10_000 }).toBe(`Largest cities:\n\n${pasted}`);
  });
});

/** A second document "other.txt" of one cell beside story.txt, as the program stores one. */
function addOtherDocument(projectDir: string): void {
  const story = readDoc(projectDir, 'story.txt');
  const other = { ...story, fileName: 'other.txt', cells: [{ ...story.cells[0], id: '1800000000000', text: 'Other.' }] };
  fs.writeFileSync(path.join(projectDir, '.dravik_tts', 'files', 'other.txt.json'), JSON.stringify(other));
}

/** The focus on the first cell's frame, the pointer off the cells: the list's keys act. */
async function focusFirstFrame(page: Page) {
  // Its text, as an editor when it is selected already.
  await page.getByTestId('cell').first().locator('[data-cell-editor], [data-testid="cell-text"]').first().click();
  await expect(page.getByTestId('cell').first().locator('[data-cell-editor]')).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('cell').first()).toBeFocused();
  const header = (await page.getByTestId('editor-file-name').boundingBox())!;
  await page.mouse.move(header.x + header.width / 2, header.y + header.height / 2);
}

const UNDO_ROADS: [string, (page: Page) => Promise<void>, string][] = [
  [
    "the notice's Undo pressed after another document was opened",
    async (page) => {
      await page.locator('[data-file-id="other.txt"]').click();
      await expect(page.getByTestId('cell')).toHaveCount(1);
      await page.getByRole('button', { name: 'Undo' }).click();
    },
    'story.txt',
  ],
  [
    'Ctrl+Z back in the document after another was opened',
    async (page) => {
      await page.locator('[data-file-id="other.txt"]').click();
      await expect(page.getByTestId('cell')).toHaveCount(1);
      await page.locator('[data-file-id="story.txt"]').click();
      await expect(page.getByTestId('cell')).toHaveCount(2);
      await focusFirstFrame(page);
      await page.keyboard.press('Control+z');
    },
    'story.txt',
  ],
  [
    'Ctrl+Z after the document was renamed',
    async (page) => {
      const row = page.locator('[data-file-id="story.txt"]');
      await row.hover();
      await row.getByTestId('file-rename').click();
      await page.getByTestId('file-rename-input').fill('tale');
      await page.keyboard.press('Enter');
      await expect(page.locator('[data-file-id="tale.txt"]')).toBeVisible();
      await focusFirstFrame(page);
      await page.keyboard.press('Control+z');
    },
    'tale.txt',
  ],
];

for (const [name, undo, where] of UNDO_ROADS) {
  test(`a paragraph deleted by key comes back in its place in its own document: ${name}`, async ({ page }) => {
    test.setTimeout(90_000);
    const texts = ['The first paragraph.', 'The second paragraph.', 'The third paragraph.'];
    const use = async (projectDir: string) => {
      const cells = page.getByTestId('cell');
      await cells.nth(1).getByTestId('cell-text').click();
      await page.keyboard.press('Escape');
      await page.keyboard.press('Shift+D');
      await expect
        .poll(() => storedCells(projectDir).map((c) => c.text), { timeout: 10_000 })
        .toEqual([texts[0], texts[2]]);
      await undo(page);
      await expect.poll(() => readDoc(projectDir, where).cells.map((c) => c.text), { timeout: 10_000 }).toEqual(texts);
      expect(readDoc(projectDir, 'other.txt').cells.map((c) => c.text)).toEqual(['Other.']);
      // Shown in its place once its document is open.
      await page.locator(`[data-file-id="${where}"]`).click();
      await expect(cells).toHaveCount(3);
      await expect(cells.nth(1)).toContainText(texts[1]);
    };
    await openDocument(page, texts, use, addOtherDocument);
  });
}

/** A 24 kHz mono 16-bit WAV of 2400 samples, each of this value. */
function toneWav(value: number): Buffer {
  const data = Buffer.alloc(2400 * 2);
  for (let i = 0; i < 2400; i++) data.writeInt16LE(value, i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(24000, 24);
  head.writeUInt32LE(48000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

/** The first two cells of story.txt spoken, each with its file in the document's folder. */
function speakFirstTwo(projectDir: string): void {
  const file = path.join(projectDir, '.dravik_tts', 'files', 'story.txt.json');
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  const folder = path.join(projectDir, 'dravik_audio', 'story.txt');
  fs.mkdirSync(folder, { recursive: true });
  for (const [i, name] of ['00001_The first.wav', '00002_The second.wav'].entries()) {
    fs.writeFileSync(path.join(folder, name), toneWav(1000 + i * 3000));
    doc.cells[i] = { ...doc.cells[i], status: 'done', audioFile: `story.txt/${name}` };
  }
  fs.writeFileSync(file, JSON.stringify(doc));
}

// A spoken paragraph deleted, its document renamed (which moves its audio to
// the new name's folder), the deletion undone: the paragraph comes back
// linked to its own file in the new folder, and the document's merge holds it.
for (const [name, undo] of [
  ["the notice's Undo", (page: Page) => page.getByRole('button', { name: 'Undo' }).click()],
  [
    'Ctrl+Z',
    async (page: Page) => {
      await focusFirstFrame(page);
      await page.keyboard.press('Control+z');
    },
  ],
] as const) {
  test(`a spoken paragraph brought back by ${name} after a rename keeps its audio`, async ({ page }) => {
    test.setTimeout(90_000);
    const texts = ['The first paragraph.', 'The second paragraph.', 'The third paragraph.'];
    const use = async (projectDir: string) => {
      const cells = page.getByTestId('cell');
      await cells.nth(1).getByTestId('cell-text').click();
      await page.keyboard.press('Escape');
      await page.keyboard.press('Shift+D');
      await expect
        .poll(() => storedCells(projectDir).map((c) => c.text), { timeout: 10_000 })
        .toEqual([texts[0], texts[2]]);
      const row = page.locator('[data-file-id="story.txt"]');
      await row.hover();
      await row.getByTestId('file-rename').click();
      await page.getByTestId('file-rename-input').fill('tale');
      await page.keyboard.press('Enter');
      await expect(page.locator('[data-file-id="tale.txt"]')).toBeVisible();
      await undo(page);
      await expect
        .poll(() => readDoc(projectDir, 'tale.txt').cells.map((c) => c.text), { timeout: 10_000 })
        .toEqual(texts);
      const back = readDoc(projectDir, 'tale.txt').cells[1];
      expect(back.audioFile).toBe('tale.txt/00002_The second.wav');
      expect(back.status).toBe('done');
      const part = fs.readFileSync(path.join(projectDir, 'dravik_audio', back.audioFile!));
      expect(part.subarray(44)).toEqual(toneWav(4000).subarray(44));
      // Shown with its audio, and in the audiobook.
      await expect(cells).toHaveCount(3);
      await installBridge(page);
      const chunk = (await bridgeCall(page, 'GetFileChunk', 'tale.txt', 1, 1)) as {
        value: { audioExists: Record<string, boolean> };
      };
      expect(chunk.value.audioExists[back.id]).toBe(true);
      expect(await bridgeCall(page, 'MergeFileAudio', 'tale.txt', 'wav')).toEqual({
        ok: true,
        value: 'tale.txt/tale.txt.wav',
      });
      const merged = fs.readFileSync(path.join(projectDir, 'dravik_audio', 'tale.txt', 'tale.txt.wav'));
      expect(merged.indexOf(part.subarray(44))).toBeGreaterThan(0);
      expect(merged.indexOf(toneWav(1000).subarray(44))).toBeGreaterThan(0);
    };
    await openDocument(page, texts, use, speakFirstTwo);
  });
}
