// The model manager on the real program: the models the bundled speech server
// has no engine for, shown but never offered; the Ostrel model downloaded from
// a loopback mirror (generated model files and small packs), applied, the real
// speech server restarted on the Ostrel engine; delete, cancel, and a mirror
// fault that applies nothing.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { test, expect, PellApp, binDir, installBridge, bridgeCall } from './pellapp';

const here = path.dirname(new URL(import.meta.url).pathname);
const artifacts = path.resolve(here, '../artifacts/models');
const mirrorScript = path.resolve(here, '../../desktop/tests/support/fake_mirror.py');
const realManifest = JSON.parse(
  fs.readFileSync(path.resolve(here, '../../desktop/data/models/manifest.json'), 'utf8'),
) as any;

const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

class Mirror {
  port = 0;
  private constructor(readonly proc: ChildProcess) {}
  static async start(root: string): Promise<Mirror> {
    const proc = spawn(python, [mirrorScript, root], { stdio: ['ignore', 'pipe', 'inherit'] });
    const m = new Mirror(proc);
    m.port = await new Promise<number>((resolve, reject) => {
      let out = '';
      proc.stdout!.on('data', (d) => {
        out += d.toString();
        const line = out.split('\n')[0];
        if (out.includes('\n')) resolve(Number(line));
      });
      proc.on('exit', () => reject(new Error('fake mirror exited')));
    });
    return m;
  }
  base(name: string) {
    return `http://127.0.0.1:${this.port}/${name}`;
  }
  async fault(p: string, spec: Record<string, unknown>) {
    await fetch(`http://127.0.0.1:${this.port}/_fault`, { method: 'POST', body: JSON.stringify({ path: p, ...spec }) });
  }
  async reset() {
    await fetch(`http://127.0.0.1:${this.port}/_reset`, { method: 'POST', body: '' });
  }
  stop() {
    this.proc.kill('SIGTERM');
  }
}

const sha = (file: string) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const fileEntry = (root: string, rel: string, name: string) => ({
  path: name,
  size: fs.statSync(path.join(root, rel)).size,
  sha256: sha(path.join(root, rel)),
});

// Zips a folder's files (stdlib zipfile) into an archive.
function zip(archive: string, files: Record<string, string>) {
  fs.mkdirSync(path.dirname(archive), { recursive: true });
  const script =
    'import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],"w")\n' +
    'for k,v in json.loads(sys.argv[2]).items(): z.writestr(k,v)\nz.close()';
  execFileSync(python, ['-c', script, archive, JSON.stringify(files)]);
}

// The mirror's files and the catalogue that lists them: the real catalogue with
// Ostrel's files and the packs replaced by what the mirror serves.
function prepare(root: string, mirror: Mirror): string {
  const site = path.join(root, 'site');
  fs.mkdirSync(path.join(site, 'ostrel'), { recursive: true });
  fs.mkdirSync(path.join(root, 'gen'), { recursive: true });
  execFileSync(path.join(binDir, 'ostrel_make_test_models'), [path.join(root, 'gen'), 'lm-f32.gguf', 'codec.gguf']);
  fs.copyFileSync(path.join(root, 'gen', 'lm-f32.gguf'), path.join(site, 'ostrel', 'ostrel-base-Q8_0.gguf'));
  fs.copyFileSync(path.join(root, 'gen', 'codec.gguf'), path.join(site, 'ostrel', 'ostrel-tokenizer-Q8_0.gguf'));
  zip(path.join(site, 'voices', 'data_ostrel.zip'), {
    'data_ostrel/ostrel_tts_voice_list.json': JSON.stringify({ data: [] }),
  });
  const asrFiles: Record<string, string> = {};
  for (const f of realManifest.voicePacks['qwen3-asr'].installedProbe.files) asrFiles[`qwen3-asr/${f}`] = 'x';
  zip(path.join(site, 'qwen3-asr', 'qwen3-asr.zip'), asrFiles);

  const m = structuredClone(realManifest);
  m.mirrors = { huggingface: mirror.base('hf'), modelscope: mirror.base('ms') };
  m.models.ostrel.tiers.standard.variantFiles.base = [
    fileEntry(site, 'ostrel/ostrel-base-Q8_0.gguf', 'ostrel-base-Q8_0.gguf'),
    fileEntry(site, 'ostrel/ostrel-tokenizer-Q8_0.gguf', 'ostrel-tokenizer-Q8_0.gguf'),
  ];
  const pack = (id: string, rel: string) => {
    m.voicePacks[id].size = fs.statSync(path.join(site, rel)).size;
    m.voicePacks[id].sha256 = sha(path.join(site, rel));
  };
  pack('ostrel', 'voices/data_ostrel.zip');
  pack('qwen3-asr', 'qwen3-asr/qwen3-asr.zip');
  const file = path.join(root, 'manifest.json');
  fs.writeFileSync(file, JSON.stringify(m));
  return site;
}

test.describe.configure({ mode: 'serial' });

// The bundled speech server speaks with the system voices and Ostrel only.
const WITHOUT_ENGINE = ['kokoro-82M', 'qwen3-tts-0.6b', 'qwen3-tts-1.7b'];

test('models without an engine here are shown as not available and never offered', async ({ page }) => {
  test.setTimeout(120_000);
  const app = await PellApp.start({ env: { VOCALD_URL: '', VOCALD_BIN: path.join(binDir, 'vocald') } });
  try {
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(app.url);
    await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready', { timeout: 60_000 });

    // First start: the model manager.
    const mm = page.getByTestId('model-manager');
    await expect(mm).toBeVisible();
    await expect(mm.getByTestId('model-state-ostrel')).toHaveText('Not downloaded');
    await expect(mm.getByTestId('model-check-ostrel')).toBeEnabled();
    for (const id of WITHOUT_ENGINE) {
      await expect(mm.getByTestId(`model-state-${id}`)).toHaveText('Not available on this system');
      await expect(mm.getByTestId(`model-check-${id}`)).toBeDisabled();
      await expect(mm.getByTestId(`model-check-${id}`)).not.toBeChecked();
    }
    await mm.getByTestId('model-row-qwen3-tts-1.7b').click();
    await expect(mm.getByTestId('model-unavailable')).toHaveText('Not available on this system');
    await expect(mm.getByTestId('model-enable')).toHaveCount(0);
    await mm.getByText('Back').click();
    await mm.getByTestId('model-row-ostrel').click();
    await expect(mm.getByTestId('model-enable')).toBeVisible();
    await page.screenshot({ path: path.join(artifacts, 'not-available.png') });
    await mm.getByText('Back').click();
    await page.keyboard.press('Escape');
    await expect(mm).toBeHidden();

    // The library's Kokoro and Qwen3 tabs.
    await page.getByTestId('nav-library').click();
    const library = page.getByTestId('library-screen');
    for (const [tab, name] of [
      ['kokoro', 'Kokoro'],
      ['system', 'Qwen3-TTS'],
    ]) {
      await library.getByTestId(`lib-cat-${tab}`).click();
      await expect(library.getByTestId('lib-engine-unavailable')).toHaveText(
        `${name} is not available on this system.`,
      );
      await expect(library.getByRole('button', { name: 'Enable' })).toHaveCount(0);
    }

    // Design: Ostrel can be enabled, Qwen3 is marked; fine-tuning has only Qwen3 models.
    await page.getByTestId('nav-design').click();
    const design = page.getByTestId('design-unsupported');
    await expect(design.getByTestId('offered-model-qwen3-tts-1.7b')).toContainText('Not available on this system');
    await expect(design.getByTestId('offered-model-ostrel')).not.toContainText('Not available');
    await expect(design.getByRole('button')).toHaveCount(1);
    await page.getByTestId('fine-tuning-tab').click();
    const tuning = page.getByTestId('fine-tuning-unsupported');
    await expect(tuning.getByTestId('offered-model-unavailable')).toHaveCount(2);
    await expect(tuning.getByRole('button')).toHaveCount(0);

    // Cloning: the Qwen3 models are marked, Ostrel is not.
    await page.getByTestId('nav-clone').click();
    const clone = page.getByTestId('clone-screen');
    await expect(clone.getByTestId('clone-unsupported')).toBeVisible();
    for (const id of ['qwen3-tts-0.6b', 'qwen3-tts-1.7b'])
      await expect(clone.getByTestId(`offered-model-${id}`)).toContainText('Not available on this system');
    await expect(clone.getByTestId('offered-model-ostrel')).not.toContainText('Not available');
  } finally {
    await app.kill();
  }
});

test('apply on the Ostrel engine, delete, cancel, and a fault that applies nothing', async ({ page }) => {
  test.setTimeout(240_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-models-'));
  // The mirror serves root/site; it is started first so the catalogue can name it.
  fs.mkdirSync(path.join(root, 'site'), { recursive: true });
  const mirror = await Mirror.start(path.join(root, 'site'));
  let app: PellApp | null = null;
  try {
    const site = prepare(root, mirror);
    const baseFile = '/hf/ostrel/ostrel-base-Q8_0.gguf';
    const baseSize = fs.statSync(path.join(site, 'ostrel', 'ostrel-base-Q8_0.gguf')).size;
    fs.mkdirSync(artifacts, { recursive: true });
    app = await PellApp.start({
      env: {
        VOCALD_URL: '',
        VOCALD_BIN: path.join(binDir, 'vocald'),
        PELLAPP_TEST_MANIFEST: path.join(root, 'manifest.json'),
      },
    });
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(app.url);
    await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready', { timeout: 60_000 });

    // First run: the model manager opens by itself.
    const mm = page.getByTestId('model-manager');
    await expect(mm).toBeVisible();
    await expect(mm.getByTestId('model-state-ostrel')).toHaveText('Not downloaded');

    // Download; the model file trickles (about 3 s) so progress can be watched.
    await mirror.fault(baseFile, { rate: Math.ceil(baseSize / 3), chunk: 4096 });
    await mm.getByTestId('model-check-ostrel').check();
    await mm.getByTestId('model-apply').click();
    await expect(mm.getByTestId('model-apply')).toHaveText('Downloading 1/1');
    await expect(mm.getByTestId('model-progress-ostrel')).toBeVisible({ timeout: 30_000 });
    await page.screenshot({ path: path.join(artifacts, 'downloading.png') });

    // Applied: the manager closes once the speech server is back, ready with Ostrel.
    await expect(mm).toBeHidden({ timeout: 120_000 });
    await installBridge(page);
    const health = await bridgeCall(page, 'GetTTSServerStatus');
    expect((health as any).value.status).toBe('ready');
    expect(Object.keys((health as any).value.engines ?? {})).toContain('ostrel');
    const configs = (await bridgeCall(page, 'GetModelConfigs')) as any;
    expect(configs.value.map((c: any) => c.activeModelId)).toContain('ostrel');
    const dl = path.join(app.dataHome, 'DravikTTS', 'models');
    expect(fs.existsSync(path.join(dl, 'ostrel', 'ostrel-base-Q8_0.gguf'))).toBe(true);
    expect(fs.existsSync(path.join(dl, 'voices', 'data_ostrel', 'ostrel_tts_voice_list.json'))).toBe(true);

    // Delete the applied model: its files go and the server comes back without it.
    await page.getByTestId('open-model-manager').click();
    await expect(mm).toBeVisible();
    await mm.getByTestId('model-row-ostrel').click();
    await mm.getByTestId('model-delete').click();
    await expect(mm.getByTestId('model-delete')).toHaveText('Confirm?');
    await mm.getByTestId('model-delete').click();
    await expect(mm.getByTestId('model-detail')).toBeHidden();
    await expect(mm.getByTestId('model-state-ostrel')).toHaveText('Not downloaded');
    expect(fs.existsSync(path.join(dl, 'ostrel'))).toBe(false);
    await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready', { timeout: 60_000 });
    const afterDelete = (await bridgeCall(page, 'GetModelConfigs')) as any;
    // No applied model answers null, as the page reads it.
    expect((afterDelete.value ?? []).map((c: any) => c.activeModelId)).toEqual([]);

    // Cancel: download again from the detail page, slowly, and cancel it.
    await mirror.reset();
    await mirror.fault(baseFile, { rate: Math.ceil(baseSize / 60), chunk: 1024 });
    await mm.getByTestId('model-row-ostrel').click();
    await expect(mm.getByTestId('model-detail')).toBeVisible();
    await mm.getByTestId('model-enable').click();
    await mm.getByTestId('model-row-ostrel').click();
    await expect(mm.getByTestId('model-detail-progress')).toBeVisible({ timeout: 30_000 });
    await mm.getByTestId('model-cancel').click();
    await expect(mm.getByTestId('model-detail-progress')).toBeHidden();
    await mm.getByText('Back').click();
    await expect(mm.getByTestId('model-apply')).toBeEnabled();
    await expect(mm.getByTestId('model-state-ostrel')).toHaveText('Not downloaded');

    // A mirror fault: wrong bytes on both mirrors, a clear error, nothing applied.
    await mirror.reset();
    await mirror.fault(baseFile, { wrongBytes: true });
    await mirror.fault('/ms/ostrel/ostrel-base-Q8_0.gguf', { wrongBytes: true });
    await mm.getByTestId('model-check-ostrel').check();
    await mm.getByTestId('model-apply').click();
    await expect(mm.getByTestId('model-error')).toContainText('failed on all mirrors', { timeout: 60_000 });
    await expect(mm.getByTestId('model-error')).toContainText('download verification failed');
    await expect(mm.getByTestId('model-apply')).toBeEnabled();
    const after = (await bridgeCall(page, 'GetModelConfigs')) as any;
    expect((after.value ?? []).map((c: any) => c.activeModelId)).toEqual([]);
    await page.screenshot({ path: path.join(artifacts, 'fault.png') });
  } finally {
    if (app) await app.kill();
    mirror.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
