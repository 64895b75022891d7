// Voice cloning on the real program, with Chromium's fake microphone fed by an
// espeak-ng recording of the text on screen. The offline recogniser is an
// outside tool: in most cases a script stands in for it and answers the
// transcription the test chose; one case hears its readings with the system's
// own English recogniser (pocketsphinx). The full road runs the real
// speech-server stand-in with libostrel and generated model files; the other
// cases use a scripted speech server.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chromium, type Page } from '@playwright/test';
import { test, expect, PellApp, binDir, closeFirstRunModelManager } from './pellapp';
import { createProject } from './road';
import { CloneSpeechServer } from './fixtures/clone-speech-server';

const BROWSER_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
  '--use-fake-ui-for-media-stream',
];

// The fake microphone plays this file from the start at every capture.
const MIC = path.join(os.tmpdir(), `pell-clone-mic-${process.pid}.wav`);

interface Setup {
  root: string;
  asrText: string;
  asrCopy: string;
}

// A private folder with the stand-in recogniser beside a speech-server folder;
// without the stand-in, the system's recogniser hears the readings.
function recogniser(standIn = true): Setup {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-clone-'));
  fs.chmodSync(root, 0o755);
  fs.mkdirSync(path.join(root, 'srv', 'vocald'), { recursive: true });
  const setup = { root, asrText: path.join(root, 'asr-text.json'), asrCopy: path.join(root, 'heard.wav') };
  if (!standIn) return setup;
  const toolDir = path.join(root, 'srv', 'sherpa-onnx', 'linux_x64');
  fs.mkdirSync(toolDir, { recursive: true });
  const tool = path.join(toolDir, 'sherpa-onnx-offline');
  fs.writeFileSync(
    tool,
    [
      '#!/bin/sh',
      'for a in "$@"; do last="$a"; done',
      'cp "$last" "$PELL_TEST_ASR_COPY"',
      'echo "recognising $last"',
      'printf \'{"text": %s}\\n\' "$(cat "$PELL_TEST_ASR_TEXT")"',
      '',
    ].join('\n'),
  );
  fs.chmodSync(tool, 0o755);
  for (const d of [path.join(root, 'srv'), path.join(root, 'srv', 'sherpa-onnx'), toolDir]) fs.chmodSync(d, 0o755);
  hear(setup, '');
  return setup;
}

function hear(s: Setup, text: string): void {
  fs.writeFileSync(s.asrText, JSON.stringify(text));
}

function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const port = (srv.address() as net.AddressInfo).port;
      srv.close(() => resolve(port));
    });
  });
}

function sql(db: string, query: string): Record<string, unknown>[] {
  const out = execFileSync('sqlite3', ['-json', db, query], { encoding: 'utf8' }).trim();
  return out ? JSON.parse(out) : [];
}

async function openApp(page: Page, s: Setup, speechURL: string, extra: Record<string, string> = {}): Promise<PellApp> {
  const home = path.join(s.root, 'home');
  fs.mkdirSync(home, { recursive: true });
  const dataHome = path.join(s.root, 'data');
  fs.mkdirSync(path.join(dataHome, 'DravikTTS'), { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, 'DravikTTS', 'settings.json'),
    JSON.stringify({ language: 'en', audioFormat: 'wav', skipUnsupportedLang: false }),
  );
  const runtimeDir = path.join(s.root, 'run');
  fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const app = await PellApp.start({
    dirs: { dataHome, runtimeDir },
    env: {
      ...extra,
      VOCALD_URL: speechURL,
      VOCALD_DIR: path.join(s.root, 'srv', 'vocald'),
      HOME: home,
      PELL_TEST_ASR_TEXT: s.asrText,
      PELL_TEST_ASR_COPY: s.asrCopy,
    },
  });
  // The recognition model the recogniser is handed (its files are the tool's business).
  const model = path.join(app.dataHome, 'DravikTTS', 'qwen3-asr');
  fs.mkdirSync(model, { recursive: true });
  fs.writeFileSync(path.join(model, 'encoder.int8.onnx'), 'model');
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(app.url);
  await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready', { timeout: 60_000 });
  await closeFirstRunModelManager(page);
  await page.getByTestId('nav-clone').click();
  return app;
}

// Agrees to the terms and answers the text to read.
async function agree(page: Page): Promise<string> {
  await page.getByTestId('clone-agree').click();
  const text = (await page.getByTestId('clone-text').textContent())?.trim() ?? '';
  expect(text).toMatch(/\. Verification code: \d{6}$/);
  return text;
}

// Speaks the text into the fake microphone's file, records it and stops.
async function readAloud(page: Page, text: string, espeak: string[] = ['-s', '240']): Promise<void> {
  execFileSync('espeak-ng', [...espeak, '-w', MIC, text]);
  await page.getByTestId('clone-start-recording').click();
  await expect(page.getByTestId('clone-recording-indicator')).toBeVisible();
  // The microphone plays the file once, in real time: record all of it.
  const b = fs.readFileSync(MIC);
  await page.waitForTimeout(Math.max(2500, (1000 * b.readUInt32LE(40)) / b.readUInt32LE(28) + 500));
  await page.getByTestId('clone-stop').click();
}

// A clear reading for the system's recogniser: a voice it hears well, the
// code's digits one by one.
const CLEAR = ['-v', 'en-us+klatt3', '-s', '160'];
function spacedCode(text: string): string {
  return text.replace(/\d{6}$/, (code) => code.split('').join(' '));
}

// Reads the shown text clearly and waits for the naming step. The browser's
// fake microphone plays its file in real time, and on a loaded machine it can
// drop stretches of sound (the recogniser then hears half the words), so a
// refused clear reading is read once more with the new text the page shows.
// Answers the text that was accepted.
async function readClearlyUntilAccepted(page: Page, shown: string): Promise<string> {
  let text = shown;
  for (let attempt = 1; ; attempt++) {
    await readAloud(page, spacedCode(text), CLEAR);
    const naming = page.getByTestId('clone-naming');
    const refused = page.getByTestId('clone-error-message');
    await expect(naming.or(refused)).toBeVisible({ timeout: 60_000 });
    if (await naming.isVisible()) return text;
    expect(attempt, 'a clear reading was refused twice').toBeLessThan(2);
    await page.getByTestId('clone-try-again').click();
    text = (await page.getByTestId('clone-text').textContent())?.trim() ?? '';
  }
}

// A 16-bit mono 24 kHz WAV with sound in it.
function expectRecording(file: string): void {
  const b = fs.readFileSync(file);
  expect(b.toString('latin1', 0, 4)).toBe('RIFF');
  expect([b.readUInt16LE(22), b.readUInt32LE(24), b.readUInt16LE(34)]).toEqual([1, 24000, 16]);
  const data = b.readUInt32LE(40);
  expect(data).toBeGreaterThan(24000);
  let peak = 0;
  for (let i = 44; i + 1 < 44 + data; i += 2) peak = Math.max(peak, Math.abs(b.readInt16LE(i)));
  expect(peak).toBeGreaterThan(1000);
}

test.use({
  launchOptions: {
    executablePath: '/usr/bin/chromium',
    args: [...BROWSER_ARGS, '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${MIC}%noloop`],
  },
});

test.describe('with a microphone', () => {

  test('full road to a saved Ostrel voice that the library lists and that speaks', async ({ page }) => {
    test.setTimeout(1_500_000);
    const s = recogniser();
    const models = path.join(s.root, 'models');
    fs.mkdirSync(models);
    execFileSync(path.join(binDir, 'ostrel_make_test_models'), [models, 'lm-f32.gguf', 'codec.gguf']);
    const port = await freePort();
    const speech = `http://127.0.0.1:${port}`;
    fs.mkdirSync(path.join(s.root, 'work'));
    const vocald: ChildProcess = spawn(path.join(binDir, 'vocald'), [], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: {
        ...process.env,
        TTS_PORT: String(port),
        TTS_HOST: '127.0.0.1',
        TTS_PID_FILE: path.join(s.root, 'vocald.pid'),
        TTS_PARENT_PID: String(process.pid),
        TTS_AUTH_TOKEN: '',
        TMPDIR: path.join(s.root, 'work'),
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
    let app: PellApp | null = null;
    try {
      await expect
        .poll(async () => (await fetch(`${speech}/health`).then((r) => r.text(), () => '')).includes('"status":"ready"'), { timeout: 60_000 })
        .toBe(true);
      const story = path.join(s.root, 'hello.txt');
      fs.writeFileSync(story, 'Hello there.\n');
      fs.writeFileSync(path.join(s.root, 'dialogs.json'), JSON.stringify({ file: [story] }));
      app = await openApp(page, s, speech, { PELLAPP_DIALOG_SCRIPT: path.join(s.root, 'dialogs.json') });
      const db = path.join(app.dataHome, 'DravikTTS', 'dravik_tts.db');

      const text = await agree(page);
      hear(s, text);
      await readAloud(page, text);
      await expect(page.getByTestId('clone-similarity')).toHaveText('100% match — name your voice and set an avatar', { timeout: 60_000 });
      expectRecording(s.asrCopy);

      // Only Ostrel runs here: "Start cloning" clones with it at once.
      await page.getByTestId('clone-name').fill('My Own Voice');
      await page.getByTestId('clone-start').click();
      await expect(page.getByTestId('clone-cloning')).toBeVisible();
      await expect(page.getByTestId('clone-progress')).toBeVisible({ timeout: 600_000 });
      await expect(page.getByTestId('clone-done')).toBeVisible({ timeout: 1_200_000 });

      const rows = sql(db, "SELECT key, type, name, lang, engine, default_voice, preview FROM voices WHERE type = 'clone'");
      expect(rows).toHaveLength(1);
      const row = rows[0] as Record<string, string>;
      expect(row).toMatchObject({ type: 'clone', name: 'My Own Voice', lang: 'en', engine: 'ostrel' });
      expect(row.key).toMatch(/^ostrel:clone_[0-9a-f]+$/);
      const voiceFile = JSON.parse(fs.readFileSync(row.default_voice, 'utf8'));
      expect(voiceFile).toMatchObject({ ref_text: text, K: 8 });
      expect(fs.readFileSync(row.preview).toString('latin1', 0, 4)).toBe('RIFF');
      // The recording was used once and is gone.
      expect(fs.readdirSync(path.join(app.dataHome, 'DravikTTS', 'tmp', 'clone'))).toEqual([]);

      // The library lists it among the user's voices.
      await page.getByTestId('clone-go-library').click();
      await expect(page.getByTestId('library-screen').getByText('My Own Voice')).toBeVisible({ timeout: 30_000 });

      // A cell of a project speaks with it.
      await page.getByTestId('nav-project').click();
      await createProject(page, 'Cloned');
      await page.getByTestId('import-menu').click();
      await page.getByTestId('import-txt').click();
      const cell = page.getByTestId('cell').first();
      await expect(page.getByTestId('cell')).toHaveCount(1);
      await cell.click();
      const panel = page.getByTestId('voice-panel');
      await panel.getByTestId('voice-switch').click();
      const picker = page.getByTestId('voice-picker');
      await picker.getByTestId('lib-cat-designed').click();
      await picker.locator(`[data-testid="picker-voice"][data-voice-key="${row.key}"]`).click();
      await expect(panel.getByTestId('voice-card')).toHaveAttribute('data-voice-key', row.key);
      await cell.getByTestId('cell-play').click();
      await expect.poll(() => cell.getAttribute('data-status'), { timeout: 900_000 }).toBe('done');
      const doc = JSON.parse(fs.readFileSync(path.join(s.root, 'home', 'Cloned', '.dravik_tts', 'files', 'hello.txt.json'), 'utf8'));
      expect(doc.cells[0]).toMatchObject({ status: 'done', voiceParams: { voiceKey: row.key } });
    } finally {
      vocald.kill('SIGTERM');
      await app?.kill();
      fs.rmSync(s.root, { recursive: true, force: true });
    }
  });

  test('failed verification, trying again, and a partial clone for both engines', async ({ page }) => {
    test.setTimeout(240_000);
    const s = recogniser(false);
    const server = new CloneSpeechServer();
    await server.start();
    let app: PellApp | null = null;
    try {
      app = await openApp(page, s, server.url);
      const db = path.join(app.dataHome, 'DravikTTS', 'dravik_tts.db');

      // Another sentence read with the right code: the page's own message, and a new text on retry.
      const first = await agree(page);
      const code = first.slice(-6);
      await readAloud(page, spacedCode(`A small dog barked at the postman while the kettle whistled in the kitchen. Verification code: ${code}`), CLEAR);
      await expect(page.getByTestId('clone-error-message')).toHaveText("The spoken text didn't match. Please try again.", { timeout: 60_000 });
      await expect(page.getByTestId('clone-play-recording')).toBeVisible();
      await page.getByTestId('clone-try-again').click();
      await expect(page.getByTestId('clone-text')).toBeVisible();
      const second = (await page.getByTestId('clone-text').textContent())?.trim() ?? '';
      expect(second).not.toBe(first);

      // Read clearly: both engines are offered; Ostrel fails on the server.
      const accepted = await readClearlyUntilAccepted(page, second);
      await page.getByTestId('clone-name').fill('Both');
      server.scripts.ostrel = { lines: [{ progress: 10 }, { error: 'engine exploded' }] };
      await page.getByTestId('clone-start').click();
      await expect(page.getByTestId('clone-engine-qwen3')).toHaveText('Qwen3 only');
      await expect(page.getByTestId('clone-engine-ostrel')).toHaveText('Ostrel only');
      await expect(page.getByTestId('clone-engine-both')).toHaveText('Qwen3 + Ostrel');
      await page.getByTestId('clone-engine-both').click();
      await expect(page.getByText("Couldn't generate the Ostrel voice. A clone has been generated for the other engine.")).toBeVisible();
      await expect(page.getByTestId('clone-done')).toBeVisible();
      expect(server.requests.map((r) => r.engine)).toEqual(['qwen3', 'ostrel']);
      expect(Object.keys(server.requests[0].body)).toEqual(['wav_path', 'ref_text', 'preview_text', 'language', 'name', 'engine']);
      expect(server.requests[0].body).toMatchObject({
        ref_text: accepted,
        language: 'en',
        name: 'Both',
        preview_text: 'The sun shines on the windowsill, a gentle breeze blows softly. Today is a beautiful day.',
      });
      expect(sql(db, "SELECT key, engine FROM voices WHERE type = 'clone'")).toEqual([{ key: 'clone_q1', engine: 'qwen3' }]);
      expect(server.deleted).toEqual(['q1']);
    } finally {
      await app?.kill();
      await server.stop();
      fs.rmSync(s.root, { recursive: true, force: true });
    }
  });

  test('the text must be read within thirty seconds', async ({ page }) => {
    test.setTimeout(180_000);
    const s = recogniser();
    const server = new CloneSpeechServer();
    await server.start();
    let app: PellApp | null = null;
    try {
      await page.clock.install();
      app = await openApp(page, s, server.url);
      // Waiting without recording.
      await agree(page);
      await page.clock.fastForward(30_000);
      await expect(page.getByTestId('clone-error-message')).toHaveText('Verification timed out. Please try again.');
      // A recording still running at 30 s is stopped.
      await page.getByTestId('clone-try-again').click();
      execFileSync('espeak-ng', ['-w', MIC, 'one two three']);
      await page.getByTestId('clone-start-recording').click();
      await expect(page.getByTestId('clone-recording-indicator')).toBeVisible();
      await page.clock.fastForward(30_000);
      await expect(page.getByTestId('clone-error-message')).toHaveText('Verification timed out. Please try again.');
      await expect(page.getByTestId('clone-recording-indicator')).toBeHidden();
      expect(fs.existsSync(s.asrCopy)).toBe(false);
    } finally {
      await app?.kill();
      await server.stop();
      fs.rmSync(s.root, { recursive: true, force: true });
    }
  });
});

test.describe('without a microphone', () => {
  test('recording says that no microphone was found', async () => {
    test.setTimeout(180_000);
    const s = recogniser();
    const server = new CloneSpeechServer();
    await server.start();
    // A browser of its own, without the fake capture device.
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS });
    const page = await browser.newPage();
    let app: PellApp | null = null;
    try {
      app = await openApp(page, s, server.url);
      await agree(page);
      await page.getByTestId('clone-start-recording').click();
      await expect(page.getByText('No microphone detected')).toBeVisible();
      await expect(page.getByText('Please connect a microphone or headset and try again.')).toBeVisible();
      await expect(page.getByTestId('clone-screen')).toHaveAttribute('data-step', 'recording');
    } finally {
      await browser.close();
      await app?.kill();
      await server.stop();
      fs.rmSync(s.root, { recursive: true, force: true });
    }
  });
});
