// Batch tasks on the real program with its real speech server: three
// documents (one a dialogue script) spoken in one task that survives a
// restart of the speech server, then a second task cancelled half-way; and
// typing in the open document while the task finishes it.
import fs from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import { test, expect, postCall, type PellApp } from './pellapp';
import {
  createProject,
  ffprobe,
  pickEnglishVoice,
  readDoc,
  startWithSpeechServer,
  waitPortFree,
  type StoredDoc,
} from './road';

const artifacts = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../artifacts/tasks');

const sentences = (topic: string, n: number) =>
  Array.from(
    { length: n },
    (_, i) =>
      `Part ${['one', 'two', 'three', 'four', 'five', 'six'][i]} of the ${topic} tells how the town spent a quiet day by the sea.`,
  );
const HARBOUR = sentences('harbour story', 6);
const GARDEN = sentences('garden story', 6);
// The task speaks the script first; its long second line is the one whose
// stream the speech server's kill breaks off.
// Long enough that the speech server is still speaking it when the test, told of its first
// audio, kills the server, even on a loaded machine.
const LONG_LINE = Array.from({ length: 48 }, () => 'Not really, the wind kept me awake for hours.').join(' ');

/** A scratch folder with a home and a data folder whose settings speak English into MP3, every cell spoken. */
function scratchHome(label: string): { root: string; home: string; dataHome: string } {
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', `pell-${label}-`));
  const home = path.join(root, 'home');
  const dataHome = path.join(root, 'data');
  for (const d of [home, path.join(dataHome, 'DravikTTS')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, 'DravikTTS', 'settings.json'),
    JSON.stringify({ language: 'en', audioFormat: 'mp3', skipUnsupportedLang: false }),
  );
  return { root, home, dataHome };
}
const SCRIPT = [
  'Alice: Good morning, Bob. Did you sleep well last night?',
  `Bob: ${LONG_LINE}`,
  'Alice: Then let us have some coffee before we go.',
  'Bob: That sounds like a very good plan to me.',
];

// Each test launches the program's own speech server on the fixed port: one after another.
test.describe.configure({ mode: 'default' });

function audioPath(projectDir: string, audioFile: string): string {
  return path.join(projectDir, 'dravik_audio', audioFile);
}

/** Every cell is done and its audio file is there. */
function allSpoken(projectDir: string, doc: StoredDoc): boolean {
  return doc.cells.every(
    (c) => c.status === 'done' && !!c.audioFile && fs.existsSync(audioPath(projectDir, c.audioFile)),
  );
}

/** The pids of the program's children of that name. */
function childrenNamed(app: PellApp, name: string): number[] {
  const pids: number[] = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const m = /^\d+ \((.*)\) \S+ (\d+)/.exec(stat);
      if (m && m[1] === name && Number(m[2]) === app.proc.pid) pids.push(Number(entry));
    } catch {
      // The process ended meanwhile.
    }
  }
  return pids;
}

/** The pid of the speech server that the program started (its child named vocald). */
function vocaldPid(app: PellApp): number {
  return childrenNamed(app, 'vocald')[0] ?? 0;
}

/** Starts a task over every document; answers the documents in the task's order. */
async function startTaskWith(page: Page, format: 'mp3' | 'wav'): Promise<string[]> {
  await page.getByTestId('task-select-all').check();
  await expect(page.getByTestId('task-selected-count')).toHaveText('Selected 3 / 3');
  await page.getByTestId('task-next').click();
  await page.getByTestId(`task-format-${format}`).click();
  await expect(page.getByTestId('task-estimate')).toContainText('3 files selected');
  await page.getByTestId('task-start').click();
  await expect(page.getByTestId('task-step-3')).toHaveAttribute('data-current', 'true');
  const rows = page.getByTestId('task-result-row');
  await expect(rows).toHaveCount(3);
  return Promise.all([0, 1, 2].map(async (i) => (await rows.nth(i).getAttribute('data-file'))!));
}

test('batch task: three documents, a speech-server restart in the middle, then a cancelled run', async ({ page }) => {
  test.setTimeout(300_000);
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'pell-tasks-'));
  const home = path.join(root, 'home');
  const sources = path.join(root, 'sources');
  const dataHome = path.join(root, 'data');
  for (const d of [home, sources, path.join(dataHome, 'DravikTTS')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, 'DravikTTS', 'settings.json'),
    JSON.stringify({
      language: 'en',
      audioFormat: 'mp3',
      skipUnsupportedLang: false,
    }),
  );
  const files = {
    harbour: path.join(sources, 'harbour.txt'),
    garden: path.join(sources, 'garden.txt'),
    dialogue: path.join(sources, 'dialogue.txt'),
  };
  fs.writeFileSync(files.harbour, HARBOUR.join('\n\n') + '\n');
  fs.writeFileSync(files.garden, GARDEN.join('\n\n') + '\n');
  fs.writeFileSync(files.dialogue, SCRIPT.join('\n') + '\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [files.harbour, files.garden, files.dialogue] }));

  fs.mkdirSync(artifacts, { recursive: true });
  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, {
      HOME: home,
      XDG_DATA_HOME: dataHome,
      PELLAPP_DIALOG_SCRIPT: dialogs,
    });
    await createProject(page, 'Batch');
    const projectDir = path.join(home, 'Batch');

    // Two texts (they get the default voice on import) and a script whose roles get voices.
    for (const [kind, name] of [
      ['import-txt', 'harbour.txt'],
      ['import-txt', 'garden.txt'],
      ['import-script', 'dialogue.txt'],
    ]) {
      await page.getByTestId('import-menu').click();
      await page.getByTestId(kind).click();
      await expect(page.getByTestId('editor-file-name')).toHaveText(name);
    }
    // Every role of a script needs a voice for the task, the narrator's too, though no line is its own.
    const roles = page.getByTestId('roles-panel');
    for (const role of ['auto-narrator', 'Alice', 'Bob']) {
      await roles.locator(`[data-role="${role}"]`).getByTestId('role-switch-voice').click();
      await pickEnglishVoice(page);
      await expect
        .poll(() => readDoc(projectDir, 'dialogue.txt').roles?.find((r) => r.name === role)?.voiceKey)
        .toBeTruthy();
    }

    // The task page lists the three documents, all configured.
    await page.getByTestId('nav-task').click();
    const rows = page.getByTestId('task-row');
    await expect(rows).toHaveCount(3);
    await expect(page.locator('[data-testid="task-row"][data-status="unconfigured"]')).toHaveCount(0, {
      timeout: 15_000,
    });
    await page.locator('[data-testid="task-row"][data-file="dialogue.txt"]').click();
    for (const role of ['Alice', 'Bob'])
      await expect(page.getByTestId('task-role-row').filter({ hasText: role })).toHaveCount(1);
    await page.screenshot({ path: path.join(artifacts, '1-select.png') });

    // First task: once the first document has spoken a cell, kill the speech
    // server as the long line's first audio arrives, so that its stream breaks
    // off after some audio. The line is spoken again once the server is back.
    let before = 0;
    let longLineAsked = 0;
    let endedBeforeTheKill = false;
    page.on('websocket', (ws) => {
      let killAtAudio = false;
      let firstAsk = false;
      ws.on('framesent', (frame) => {
        if (typeof frame.payload !== 'string' || !frame.payload.includes(LONG_LINE)) return;
        // Armed by the long line's first request, on its own stream, so that the kill breaks off that line.
        if (++longLineAsked === 1) killAtAudio = firstAsk = true;
      });
      ws.on('framereceived', (frame) => {
        if (typeof frame.payload === 'string') {
          if (firstAsk && frame.payload.includes('"done"')) endedBeforeTheKill = true;
          return;
        }
        if (!killAtAudio) return;
        killAtAudio = false;
        before = vocaldPid(app!);
        if (before > 0) process.kill(before, 'SIGKILL');
      });
    });
    const order = await startTaskWith(page, 'mp3');
    expect(order[0]).toBe('dialogue.txt');
    await expect
      .poll(() => readDoc(projectDir, order[0]).cells.filter((c) => c.status === 'done').length, {
        timeout: 60_000,
        intervals: [10],
      })
      .toBeGreaterThan(0);
    await expect.poll(() => before, { timeout: 60_000 }).toBeGreaterThan(0);
    await expect.poll(() => vocaldPid(app!), { timeout: 60_000 }).not.toBe(before);
    const results = page.getByTestId('task-result-row');
    await expect(page.locator('[data-testid="task-result-row"][data-status="success"]'))
      .toHaveCount(3, { timeout: 180_000 })
      .catch(async (e: Error) => {
        // Name each row's state, so a failure says which document did what.
        const rows = await results.evaluateAll((els) =>
          els.map((el) => `${el.getAttribute('data-file')}: ${el.getAttribute('data-status')}: ${el.textContent}`),
        );
        throw new Error(`${e.message}\nthe rows: ${rows.join(' | ')}`);
      });
    await expect(results.first().getByTestId('task-result-progress')).toHaveText('Done');
    // The broken-off line was asked for again.
    expect(endedBeforeTheKill, 'the speech server finished the long line before it was killed').toBe(false);
    expect(longLineAsked).toBe(2);
    for (const name of ['harbour.txt', 'garden.txt', 'dialogue.txt']) {
      const doc = readDoc(projectDir, name);
      expect(allSpoken(projectDir, doc), name).toBe(true);
      expect(doc.cells.every((c) => c.audioFile!.endsWith('.mp3'))).toBe(true);
      expect(fs.existsSync(path.join(projectDir, 'dravik_audio', name, `${name}.mp3`)), name).toBe(true);
    }
    await expect(page.getByTestId('task-open-output')).toBeVisible();
    await page.screenshot({ path: path.join(artifacts, '2-done.png') });

    // Second task in another format: every cell is spoken again; cancel after the first new file.
    await page.getByTestId('task-new').click();
    const second = await startTaskWith(page, 'wav');
    await expect
      .poll(() => readDoc(projectDir, second[0]).cells.filter((c) => c.audioFile?.endsWith('.wav')).length, {
        timeout: 60_000,
        intervals: [25],
      })
      .toBeGreaterThan(0);
    await page.getByTestId('task-cancel').click();
    await expect(page.getByTestId('task-new')).toBeVisible({ timeout: 60_000 });
    await expect(page.locator('[data-testid="task-result-row"][data-status="cancelled"]')).not.toHaveCount(0);
    await expect(page.locator(`[data-file="${second[2]}"][data-testid="task-result-row"]`)).toHaveAttribute(
      'data-status',
      'cancelled',
    );
    // Nothing is lost: every cell still has its audio, in the new format where it was spoken again.
    for (const name of ['harbour.txt', 'garden.txt', 'dialogue.txt']) {
      expect(allSpoken(projectDir, readDoc(projectDir, name)), name).toBe(true);
    }
    expect(readDoc(projectDir, second[0]).cells.some((c) => c.audioFile!.endsWith('.wav'))).toBe(true);
    // A cancelled document is not merged.
    expect(fs.existsSync(path.join(projectDir, 'dravik_audio', second[2], `${second[2]}.wav`))).toBe(false);
    await page.screenshot({ path: path.join(artifacts, '3-cancelled.png') });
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

test('a generated project reopened: its documents read generated, and a click into a heading cell changes nothing', async ({
  page,
}) => {
  test.setTimeout(240_000);
  const { root, home, dataHome } = scratchHome('reopen');
  const notices = path.join(root, 'notices.txt');
  const harbour = path.join(root, 'harbour.txt');
  fs.writeFileSync(notices, 'The timetable changes today.\n\n## New departures\n\nThe first ferry leaves at six.\n');
  fs.writeFileSync(harbour, HARBOUR.slice(0, 2).join('\n\n') + '\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [notices, harbour] }));
  const shots = path.join(artifacts, 'reopen');
  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, { HOME: home, XDG_DATA_HOME: dataHome, PELLAPP_DIALOG_SCRIPT: dialogs });
    await createProject(page, 'Reopen');
    const projectDir = path.join(home, 'Reopen');
    for (const name of ['notices.txt', 'harbour.txt']) {
      await page.getByTestId('import-menu').click();
      await page.getByTestId('import-txt').click();
      await expect(page.getByTestId('editor-file-name')).toHaveText(name);
    }
    const HEADING = '## New departures';
    expect(readDoc(projectDir, 'notices.txt').cells.map((c) => c.text)).toContain(HEADING);

    // Both documents spoken in one task.
    await page.getByTestId('nav-task').click();
    await expect(page.getByTestId('task-row')).toHaveCount(2);
    await page.getByTestId('task-select-all').check();
    await page.getByTestId('task-next').click();
    await page.getByTestId('task-start').click();
    await expect(page.locator('[data-testid="task-result-row"][data-status="success"]')).toHaveCount(2, {
      timeout: 120_000,
    });
    for (const name of ['notices.txt', 'harbour.txt'])
      expect(allSpoken(projectDir, readDoc(projectDir, name)), name).toBe(true);

    // Closed and opened again from the recent list: the task page knows every document without opening it.
    await page.getByTestId('nav-project').click();
    await page.getByTestId('close-project').click();
    await page.getByTestId('recent-entry').filter({ hasText: 'Reopen' }).click();
    await expect(page.getByTestId('sidebar-project-name')).toHaveText('Reopen');
    await page.getByTestId('nav-task').click();
    await expect(page.getByTestId('task-row')).toHaveCount(2);
    await expect(page.locator('[data-testid="task-row"][data-status="generated"]')).toHaveCount(2, {
      timeout: 15_000,
    });
    await page.getByTestId('task-select-all').check();
    await expect(page.getByTestId('task-next')).toBeEnabled();
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, '1-reopened.png') });

    // A click into the heading cell and out again leaves its text and status alone.
    await page.getByTestId('nav-project').click();
    await page.locator('[data-file-id="notices.txt"]').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('notices.txt');
    const cells = page.getByTestId('cell');
    const heading = cells.filter({ hasText: 'New departures' });
    // Drawn as a heading before it has had focus, as the editor draws it.
    await expect(heading.locator('h2')).toHaveText('New departures');
    await heading.locator('h2').click();
    await expect(heading.locator('[data-cell-editor]')).toBeFocused();
    await cells.last().click();
    await expect(cells.last().locator('[data-cell-editor]')).toBeFocused();
    await page.waitForTimeout(1_000);
    const stored = readDoc(projectDir, 'notices.txt').cells.find((c) => c.text.includes('New departures'))!;
    expect([stored.text, stored.status]).toEqual([HEADING, 'done']);
    await expect(heading).toHaveAttribute('data-status', 'done');
    await expect(heading.locator('h2')).toHaveText('New departures');
    await page.screenshot({ path: path.join(shots, '2-heading.png') });
  } finally {
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'last.png') }).catch(() => {});
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('typing goes on in the open document while the task reads it again: every word stays in its paragraph', async ({
  page,
}) => {
  test.setTimeout(240_000);
  const { root, home, dataHome } = scratchHome('typing');
  const harbour = path.join(root, 'harbour.txt');
  fs.writeFileSync(harbour, HARBOUR.join('\n\n') + '\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [harbour] }));
  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, { HOME: home, XDG_DATA_HOME: dataHome, PELLAPP_DIALOG_SCRIPT: dialogs });
    await createProject(page, 'Typing');
    const projectDir = path.join(home, 'Typing');
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('harbour.txt');

    await page.getByTestId('nav-task').click();
    await page.getByTestId('task-select-all').check();
    await page.getByTestId('task-next').click();
    await page.getByTestId('task-start').click();
    const row = page.locator('[data-testid="task-result-row"][data-file="harbour.txt"]');
    await expect(row).toHaveCount(1);

    // Back in the editor, typing at the end of the last paragraph until a while after the task is done.
    await page.getByTestId('nav-project').click();
    const cells = page.getByTestId('cell');
    const last = HARBOUR.length - 1;
    await cells.nth(last).getByTestId('cell-text').click();
    await page.keyboard.press('Control+End');
    let typed = '';
    let after = 0;
    for (let i = 1; after < 8 && i < 2000; i++) {
      const word = ` x${i}`;
      await page.keyboard.type(word);
      typed += word;
      const status = await row.getAttribute('data-status');
      if (after > 0 || status === 'success' || status === 'failed' || status === 'cancelled') after++;
    }
    // However the document ended (a paragraph typed into while it is spoken may fail it), the editor read it again.
    expect(['success', 'failed']).toContain(await row.getAttribute('data-status'));
    const want = HARBOUR.map((t, i) => (i === last ? `${t}${typed}` : t));
    await expect
      .poll(() => readDoc(projectDir, 'harbour.txt').cells.map((c) => c.text), { timeout: 15_000 })
      .toEqual(want);
    await expect(cells.nth(last)).toContainText(`${HARBOUR[last]}${typed}`);
    await expect(cells.nth(last).locator('[data-cell-editor]')).toBeFocused();
  } finally {
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('paragraphs edited and added while the task speaks are in its audiobook, or named on its row: never a bare "Done"', async ({
  page,
}) => {
  test.setTimeout(240_000);
  const { root, home, dataHome } = scratchHome('changes');
  // Long paragraphs, so that the task is still speaking when the edits land.
  const long = HARBOUR.map((t) => Array.from({ length: 6 }, () => t).join(' '));
  const harbour = path.join(root, 'harbour.txt');
  fs.writeFileSync(harbour, long.join('\n\n') + '\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [harbour] }));
  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, { HOME: home, XDG_DATA_HOME: dataHome, PELLAPP_DIALOG_SCRIPT: dialogs });
    await createProject(page, 'Changes');
    const projectDir = path.join(home, 'Changes');
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('harbour.txt');
    // Long paragraphs are cut at sentences.
    const before = readDoc(projectDir, 'harbour.txt').cells.map((c) => c.text);

    await page.getByTestId('nav-task').click();
    await page.getByTestId('task-select-all').check();
    await page.getByTestId('task-next').click();
    await page.getByTestId('task-start').click();
    const row = page.locator('[data-testid="task-result-row"][data-file="harbour.txt"]');
    // The first paragraph is spoken.
    await expect(row.getByTestId('task-result-progress')).toHaveText(/^[2-6]\//, { timeout: 60_000 });

    // In the editor: the spoken first paragraph edited, and a paragraph added after it.
    await page.getByTestId('nav-project').click();
    const cells = page.getByTestId('cell');
    // The first cell is the selected one: its text is an editor already.
    await cells.nth(0).locator('[data-cell-editor]').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' The lights came on.');
    await page.getByTestId('add-cell').click();
    // Typed once the new cell's text has the focus (a space on the button would add another).
    await expect(cells.nth(1).locator('[data-cell-editor]')).toBeFocused();
    await page.keyboard.type('A new paragraph tells of the boats that came home late.');
    await expect
      .poll(() => readDoc(projectDir, 'harbour.txt').cells.map((c) => c.text), { timeout: 15_000 })
      .toEqual([
        `${before[0]} The lights came on.`,
        'A new paragraph tells of the boats that came home late.',
        ...before.slice(1),
      ]);

    await page.getByTestId('nav-task').click();
    await expect(row).toHaveAttribute('data-status', /success|failed/, { timeout: 180_000 });
    const doc = readDoc(projectDir, 'harbour.txt');
    if ((await row.getAttribute('data-status')) === 'success') {
      // "Done": every paragraph, as it reads now, has its audio in the merge.
      expect(allSpoken(projectDir, doc)).toBe(true);
    } else {
      await expect(row.getByTestId('task-result-error')).toHaveText(/#\d/);
    }
  } finally {
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('documents deleted before and while the task speaks them end as deleted, and their data files stay gone', async ({
  page,
}) => {
  test.setTimeout(240_000);
  const { root, home, dataHome } = scratchHome('deleted');
  const projectDir = path.join(home, 'Deleted');
  // The sources sit in the project folder, which lists them after their documents are deleted.
  const sources = { 'harbour.txt': HARBOUR, 'garden.txt': GARDEN };
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: Object.keys(sources).map((n) => path.join(projectDir, n)) }));
  const dataFile = (name: string) => path.join(projectDir, '.dravik_tts', 'files', `${name}.json`);
  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, { HOME: home, XDG_DATA_HOME: dataHome, PELLAPP_DIALOG_SCRIPT: dialogs });
    await createProject(page, 'Deleted');
    for (const [name, texts] of Object.entries(sources)) {
      // Many long paragraphs, so that the task is still speaking the first document when the
      // deletions land, however fast the machine: a deletion ends its document at the next save.
      const paragraphs = Array.from({ length: 5 }, () => texts).flat();
      fs.writeFileSync(
        path.join(projectDir, name),
        paragraphs.map((t) => Array.from({ length: 6 }, () => t).join(' ')).join('\n\n') + '\n',
      );
      await page.getByTestId('import-menu').click();
      await page.getByTestId('import-txt').click();
      await expect(page.getByTestId('editor-file-name')).toHaveText(name);
    }

    await page.getByTestId('nav-task').click();
    await page.getByTestId('task-select-all').check();
    await expect(page.getByTestId('task-selected-count')).toHaveText('Selected 2 / 2');
    await page.getByTestId('task-next').click();
    await page.getByTestId('task-start').click();
    const rows = page.getByTestId('task-result-row');
    await expect(rows).toHaveCount(2);
    const [first, second] = await Promise.all([0, 1].map(async (i) => (await rows.nth(i).getAttribute('data-file'))!));
    const row = (name: string) => page.locator(`[data-testid="task-result-row"][data-file="${name}"]`);
    // The first document's first paragraph is spoken.
    await expect(row(first).getByTestId('task-result-progress')).toHaveText(/^[2-6]\//, { timeout: 60_000 });

    // Deleted in the sidebar (keeping their audio): the second before the task reaches it, then the first.
    await page.getByTestId('nav-project').click();
    for (const name of [second, first]) {
      await page.locator(`[data-testid="file-row"][data-file-id="${name}"]`).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Delete', exact: true }).click();
      await page.getByTestId('delete-file-confirm').click();
      await expect.poll(() => fs.existsSync(dataFile(name)), { timeout: 10_000 }).toBe(false);
    }

    await page.getByTestId('nav-task').click();
    for (const name of [first, second]) {
      await expect(row(name)).toHaveAttribute('data-status', 'failed', { timeout: 120_000 });
      await expect(row(name).getByTestId('task-result-error')).toHaveText(
        'The document was deleted while the task spoke it.',
      );
    }
    // The task has ended: nothing brought a document back.
    await expect(page.getByTestId('task-new')).toBeVisible({ timeout: 30_000 });
    for (const name of [first, second]) expect(fs.existsSync(dataFile(name))).toBe(false);
  } finally {
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  }
});

/** The samples of a WAV file (its data chunk). */
function wavSamples(file: string): Buffer {
  const b = fs.readFileSync(file);
  for (let at = 12; at + 8 <= b.length;) {
    const size = b.readUInt32LE(at + 4);
    if (b.toString('latin1', at, at + 4) === 'data') return b.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size % 2);
  }
  throw new Error(`${file} has no data chunk`);
}

interface SpokenDocument {
  app: PellApp;
  projectDir: string;
  texts: string[];
  /** The document's result row. */
  row: ReturnType<Page['locator']>;
  /** Starts a task over the document in that format ("skip generated" on). */
  runTask: () => Promise<void>;
}

/**
 * A project whose one document "harbour.txt" of `count` paragraphs (chapter titles, their first 40
 * characters, differ) is spoken whole into `format` by a first task; then `body`.
 */
async function withSpokenDocument(
  page: Page,
  format: 'wav' | 'm4a',
  count: number,
  body: (d: SpokenDocument) => Promise<void>,
): Promise<void> {
  const { root, home, dataHome } = scratchHome(`merge-deletion-${format}`);
  const texts = Array.from(
    { length: count },
    (_, i) => `Paragraph ${i + 1} of the harbour story tells how the town spent a quiet day by the sea.`,
  );
  const harbour = path.join(root, 'harbour.txt');
  fs.writeFileSync(harbour, texts.join('\n\n') + '\n');
  const dialogs = path.join(root, 'dialogs.json');
  fs.writeFileSync(dialogs, JSON.stringify({ file: [harbour] }));
  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, { HOME: home, XDG_DATA_HOME: dataHome, PELLAPP_DIALOG_SCRIPT: dialogs });
    await createProject(page, 'MergeDeletion');
    const projectDir = path.join(home, 'MergeDeletion');
    await page.getByTestId('import-menu').click();
    await page.getByTestId('import-txt').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('harbour.txt');
    expect(readDoc(projectDir, 'harbour.txt').cells.map((c) => c.text)).toEqual(texts);
    const row = page.locator('[data-testid="task-result-row"][data-file="harbour.txt"]');
    const runTask = async () => {
      await page.getByTestId('nav-task').click();
      await page.getByTestId('task-select-all').check();
      await page.getByTestId('task-next').click();
      await page.getByTestId(`task-format-${format}`).click();
      await expect(page.getByTestId('task-skip-generated')).toBeChecked();
      await page.getByTestId('task-start').click();
      await expect(row).toHaveCount(1);
    };
    await runTask();
    await expect(row).toHaveAttribute('data-status', 'success', { timeout: 180_000 });
    expect(allSpoken(projectDir, readDoc(projectDir, 'harbour.txt'))).toBe(true);
    await page.getByTestId('task-new').click();
    await body({ app, projectDir, texts, row, runTask });
  } finally {
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  }
}

/** Deletes the nth cell (from 0) of the open document by its trash button; waits until it is stored. */
async function deleteParagraph(page: Page, d: SpokenDocument, n: number, ready?: () => Promise<void>): Promise<void> {
  const cell = page.getByTestId('cell').nth(n);
  await expect(cell).toContainText(d.texts[n]);
  await cell.hover();
  await ready?.();
  await cell.getByTestId('cell-delete').click();
  await expect
    .poll(() => readDoc(d.projectDir, 'harbour.txt').cells.map((c) => c.text), { timeout: 10_000, intervals: [5] })
    .toEqual(d.texts.filter((_, i) => i !== n));
}

/** The task's row once it has ended; "Done" is asked for, and the user's deletion of the nth paragraph stays. */
async function endsDone(page: Page, d: SpokenDocument, n: number) {
  await page.getByTestId('nav-task').click();
  await expect(d.row).toHaveAttribute('data-status', /success|failed/, { timeout: 120_000 });
  await expect(page.getByTestId('task-new')).toBeVisible({ timeout: 30_000 });
  const doc = readDoc(d.projectDir, 'harbour.txt');
  expect(doc.cells.map((c) => c.text)).toEqual(d.texts.filter((_, i) => i !== n));
  const status = await d.row.getAttribute('data-status');
  const error = status === 'failed' ? await d.row.getByTestId('task-result-error').textContent() : '';
  expect(status, error ?? '').toBe('success');
  return doc;
}

test('a paragraph deleted while its document merges into a WAV is not in the book under a "Done" row, and stays deleted', async ({
  page,
}) => {
  test.setTimeout(300_000);
  await withSpokenDocument(page, 'wav', 20, async (d) => {
    const book = path.join(d.projectDir, 'dravik_audio', 'harbour.txt', 'harbour.txt.wav');
    const before = fs.statSync(book).ino;
    // The merge's answer reaches the page only once the deletion is stored: the merge reads the
    // document and writes the book, the deletion lands, then the merge answers.
    let merged!: () => void;
    const mergeSent = new Promise<void>((r) => (merged = r));
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    let held = false;
    await page.route('**/bridge/call', async (route) => {
      let method = '';
      try {
        method = String(JSON.parse(route.request().postData() ?? '').method);
      } catch {
        // not a call of ours
      }
      if (method !== 'MergeFileAudio' || held) return route.continue();
      held = true;
      const response = await route.fetch();
      merged();
      await released;
      await route.fulfill({ response });
    });
    await d.runTask();
    await mergeSent;
    // The merge has written the new book (an atomic write: another inode).
    await expect.poll(() => fs.statSync(book, { throwIfNoEntry: false })?.ino, { timeout: 60_000 }).not.toBe(before);
    await page.getByTestId('nav-project').click();
    await deleteParagraph(page, d, 6);
    release();

    const doc = await endsDone(page, d, 6);
    // The book is the document's done paragraphs, in order, each sample of each: the deleted one's are not in it.
    const samples = wavSamples(book);
    const audio = (c: { audioFile?: string }) => wavSamples(path.join(d.projectDir, 'dravik_audio', c.audioFile!));
    let at = 0;
    for (const c of doc.cells.filter((c) => c.status === 'done')) {
      const found = samples.indexOf(audio(c), at);
      expect(found, c.text).toBeGreaterThanOrEqual(at);
      at = found + audio(c).length;
    }
    const deleted = fs
      .readdirSync(path.join(d.projectDir, 'dravik_audio', 'harbour.txt'))
      .filter((f) => f.endsWith('.wav') && f !== 'harbour.txt.wav')
      .map((f) => `harbour.txt/${f}`)
      .filter((f) => !doc.cells.some((c) => c.audioFile === f));
    expect(deleted).toHaveLength(1);
    expect(samples.indexOf(audio({ audioFile: deleted[0] }))).toBe(-1);
  });
});

test('a paragraph deleted while its document merges into an M4B is not in the book under a "Done" row, and stays deleted', async ({
  page,
}) => {
  test.setTimeout(300_000);
  await withSpokenDocument(page, 'm4a', 30, async (d) => {
    // The second task skips every paragraph and goes straight to the merge. Once the merge has read
    // the document (ffmpeg makes its parts), the fifth paragraph is deleted in the editor.
    await d.runTask();
    await page.getByTestId('nav-project').click();
    await deleteParagraph(page, d, 4, () =>
      expect.poll(() => childrenNamed(d.app, 'ffmpeg').length, { timeout: 60_000, intervals: [5] }).toBeGreaterThan(0),
    );
    // The deletion landed while the merge ran.
    expect(childrenNamed(d.app, 'ffmpeg').length, 'the merge ended before the deletion was saved').toBeGreaterThan(0);

    const doc = await endsDone(page, d, 4);
    // One chapter for each of the document's paragraphs, titled with its text.
    const book = ffprobe(path.join(d.projectDir, 'dravik_audio', 'harbour.txt', 'harbour.txt.m4b'));
    expect(book.chapters.map((c) => c.tags?.title)).toEqual(
      doc.cells.filter((c) => c.status === 'done').map((c) => `${c.text.slice(0, 40)}...`),
    );
  });
});

/**
 * Holds the merge's ffmpeg runs: each one the program starts is stopped (its time limit is minutes)
 * until the answer's release() lets them all go on.
 */
function holdFfmpeg(app: PellApp): { release: () => void } {
  const stopped = new Set<number>();
  const timer = setInterval(() => {
    for (const pid of childrenNamed(app, 'ffmpeg')) {
      if (stopped.has(pid)) continue;
      try {
        process.kill(pid, 'SIGSTOP');
        stopped.add(pid);
      } catch {
        // It ended meanwhile.
      }
    }
  }, 2);
  return {
    release: () => {
      clearInterval(timer);
      for (const pid of stopped) {
        try {
          process.kill(pid, 'SIGCONT');
        } catch {
          // It ended meanwhile.
        }
      }
    },
  };
}

/** Renames a document from its sidebar row (the rename may wait: it is not awaited). */
async function renameInSidebar(page: Page, from: string, to: string): Promise<void> {
  const row = page.locator(`[data-file-id="${from}"]`);
  await row.hover();
  await row.getByTestId('file-rename').click();
  await page.getByTestId('file-rename-input').fill(to);
  await page.keyboard.press('Enter');
}

/** Types `words` at the end of the nth cell (from 0): only a selected cell has an editor, so it is selected first. */
async function typeAtEnd(page: Page, n: number, words: string): Promise<void> {
  const cell = page.getByTestId('cell').nth(n);
  await cell.locator('[data-cell-editor], [data-testid="cell-text"]').first().click();
  const area = cell.locator('[data-cell-editor]');
  await expect(area).toBeFocused();
  await page.keyboard.press('End');
  await page.keyboard.type(words);
  await expect(area).toContainText(words.trim());
}

/** Waits until the row has ended; asks for "Done", naming the row's error otherwise. */
async function endsSucceeded(row: ReturnType<Page['locator']>, timeout: number): Promise<void> {
  await expect(row).toHaveAttribute('data-status', /success|failed/, { timeout });
  const status = await row.getAttribute('data-status');
  // A row that succeeded has no error cell: it is read only for a failed one.
  const error = status === 'failed' ? await row.getByTestId('task-result-error').textContent() : '';
  expect(status, error ?? '').toBe('success');
}

/** Plays the book of the row's document: it plays, and no notice says it is missing. */
async function playsItsBook(page: Page, row: ReturnType<Page['locator']>): Promise<void> {
  await row.getByTestId('task-result-play').click();
  await expect(row.getByTestId('task-result-play')).toHaveAttribute('data-playing', 'true');
  await expect(page.getByText(/The merged audio file of .* is missing/)).toHaveCount(0);
}

test('a document renamed while its M4B merge runs, and opened and typed into meanwhile: every typed word is stored under the new name, the row is true, and its book plays', async ({
  page,
}) => {
  test.setTimeout(400_000);
  await withSpokenDocument(page, 'm4a', 12, async (d) => {
    const hold = holdFfmpeg(d.app);
    await d.runTask();
    await expect.poll(() => childrenNamed(d.app, 'ffmpeg').length, { timeout: 60_000, intervals: [5] }).toBeGreaterThan(0);
    await page.getByTestId('nav-project').click();
    // Another document is open when the rename is asked; it waits for the merge, and says so.
    await page.getByTestId('new-text').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('Untitled');
    await renameInSidebar(page, 'harbour.txt', 'tale');
    await expect(page.getByText('Renaming "harbour.txt": waiting for its audio merge to finish...')).toBeVisible();
    // The document opened under its old name while its rename waits, and typed into.
    await page.locator('[data-file-id="harbour.txt"]').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('harbour.txt');
    await typeAtEnd(page, 11, ' Before.');
    await expect.poll(() => readDoc(d.projectDir, 'harbour.txt').cells[11].text).toBe(`${d.texts[11]} Before.`);
    hold.release();
    await expect(page.getByTestId('editor-file-name')).toHaveText('tale.txt', { timeout: 120_000 });
    await typeAtEnd(page, 11, ' After.');
    // Leaving the document saves the words under its new name.
    await page.locator('[data-file-id="Untitled"]').click();
    await expect(page.getByTestId('editor-file-name')).toHaveText('Untitled');
    await expect.poll(() => readDoc(d.projectDir, 'tale.txt').cells[11].text).toBe(`${d.texts[11]} Before. After.`);
    expect(fs.existsSync(path.join(d.projectDir, '.dravik_tts', 'files', 'harbour.txt.json'))).toBe(false);

    // The book, made while the paragraph was typed into, lacks it: the row says so, nothing else.
    await page.getByTestId('nav-task').click();
    await expect(d.row).toHaveAttribute('data-status', /success|failed/, { timeout: 120_000 });
    await expect(d.row.getByTestId('task-result-error')).toHaveText(
      'The merged audio lacks #12: they changed while the task ran. Run the task again.',
    );
    expect(fs.existsSync(path.join(d.projectDir, 'dravik_audio', 'tale.txt', 'tale.txt.m4b'))).toBe(true);

    // Run again on the renamed document: Done, and its book plays.
    await page.getByTestId('task-new').click();
    await page.locator('[data-testid="task-row"]', { hasText: 'tale' }).getByTestId('task-row-check').check();
    await page.getByTestId('task-next').click();
    await page.getByTestId('task-format-m4a').click();
    await page.getByTestId('task-start').click();
    const row = page.locator('[data-testid="task-result-row"][data-file="tale.txt"]');
    await endsSucceeded(row, 180_000);
    await playsItsBook(page, row);
  });
});

test('a document renamed just before its WAV merge: the task merges it under its new name, Done, and its book plays', async ({
  page,
}) => {
  test.setTimeout(300_000);
  await withSpokenDocument(page, 'wav', 6, async (d) => {
    // The merge is held on its way to the program until the rename has landed.
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    let arrived!: () => void;
    const mergeAsked = new Promise<void>((r) => (arrived = r));
    let held = false;
    await page.route('**/bridge/call', async (route) => {
      let method = '';
      try {
        method = String(JSON.parse(route.request().postData() ?? '').method);
      } catch {
        // not a call of ours
      }
      if (method !== 'MergeFileAudio' || held) return route.continue();
      held = true;
      arrived();
      await released;
      await route.continue();
    });
    await d.runTask();
    await mergeAsked;
    await page.getByTestId('nav-project').click();
    await renameInSidebar(page, 'harbour.txt', 'tale');
    await expect(page.locator('[data-file-id="tale.txt"]')).toBeVisible();
    release();
    await page.getByTestId('nav-task').click();
    await endsSucceeded(d.row, 120_000);
    expect(fs.existsSync(path.join(d.projectDir, 'dravik_audio', 'tale.txt', 'tale.txt.wav'))).toBe(true);
    await playsItsBook(page, d.row);
  });
});

test('another project opened by a second page while a merge runs: the merge writes nothing there and its row says why', async ({
  page,
}) => {
  test.setTimeout(300_000);
  await withSpokenDocument(page, 'm4a', 12, async (d) => {
    // A second project with a document of the same name.
    const other = path.join(path.dirname(d.projectDir), 'Other');
    fs.mkdirSync(path.join(other, '.dravik_tts', 'files'), { recursive: true });
    fs.copyFileSync(
      path.join(d.projectDir, '.dravik_tts', 'files', 'harbour.txt.json'),
      path.join(other, '.dravik_tts', 'files', 'harbour.txt.json'),
    );
    const book = path.join(d.projectDir, 'dravik_audio', 'harbour.txt', 'harbour.txt.m4b');
    const before = fs.statSync(book).ino;
    const hold = holdFfmpeg(d.app);
    await d.runTask();
    await expect.poll(() => childrenNamed(d.app, 'ffmpeg').length, { timeout: 60_000, intervals: [5] }).toBeGreaterThan(0);
    try {
      // Another page opens the other folder (its recent list's call).
      await postCall(d.app, 7, 'OpenProject', [other]);
      await expect(page.getByText('"Other" was opened in another window')).toBeVisible();
      hold.release();
      await expect(d.row).toHaveAttribute('data-status', /success|failed/, { timeout: 120_000 });
      expect(await d.row.getAttribute('data-status')).toBe('failed');
      await expect(d.row.getByTestId('task-result-error')).toContainText(
        'the project was closed while harbour.txt was being merged',
      );
      expect(fs.existsSync(path.join(other, 'dravik_audio', 'harbour.txt'))).toBe(false);
      expect(fs.statSync(book).ino).toBe(before);
    } finally {
      hold.release();
    }
  });
});
