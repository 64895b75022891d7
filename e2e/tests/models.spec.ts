// The model manager on the real program: models downloaded from a loopback
// mirror (generated Ostrel model files and small packs), applied, the real
// speech server restarted on the Ostrel engine; cancel, delete, and a mirror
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
// Ostrel's and Kokoro's files and the packs replaced by what the mirror serves.
function prepare(root: string, mirror: Mirror): string {
  const site = path.join(root, 'site');
  fs.mkdirSync(path.join(site, 'ostrel'), { recursive: true });
  fs.mkdirSync(path.join(root, 'gen'), { recursive: true });
  execFileSync(path.join(binDir, 'ostrel_make_test_models'), [path.join(root, 'gen'), 'lm-f32.gguf', 'codec.gguf']);
  fs.copyFileSync(path.join(root, 'gen', 'lm-f32.gguf'), path.join(site, 'ostrel', 'ostrel-base-Q8_0.gguf'));
  fs.copyFileSync(path.join(root, 'gen', 'codec.gguf'), path.join(site, 'ostrel', 'ostrel-tokenizer-Q8_0.gguf'));
  fs.mkdirSync(path.join(site, 'kokoro'), { recursive: true });
  fs.writeFileSync(path.join(site, 'kokoro', 'kokoro-v1.0.onnx'), crypto.randomBytes(3_000_000));
  fs.writeFileSync(path.join(site, 'kokoro', 'voices-v1.0.bin'), crypto.randomBytes(200_000));
  zip(path.join(site, 'voices', 'data_ostrel.zip'), {
    'data_ostrel/ostrel_tts_voice_list.json': JSON.stringify({ data: [] }),
  });
  const asrFiles: Record<string, string> = {};
  for (const f of realManifest.voicePacks['qwen3-asr'].installedProbe.files) asrFiles[`qwen3-asr/${f}`] = 'x';
  zip(path.join(site, 'qwen3-asr', 'qwen3-asr.zip'), asrFiles);
  zip(path.join(site, 'kokoro', 'kokoro-dict-zh.zip'), { 'dict.txt': 'zh' });

  const m = structuredClone(realManifest);
  m.mirrors = { huggingface: mirror.base('hf'), modelscope: mirror.base('ms') };
  m.models.ostrel.tiers.standard.variantFiles.base = [
    fileEntry(site, 'ostrel/ostrel-base-Q8_0.gguf', 'ostrel-base-Q8_0.gguf'),
    fileEntry(site, 'ostrel/ostrel-tokenizer-Q8_0.gguf', 'ostrel-tokenizer-Q8_0.gguf'),
  ];
  m.models['kokoro-82M'].tiers.standard.variantFiles.base = [
    fileEntry(site, 'kokoro/kokoro-v1.0.onnx', 'kokoro-v1.0.onnx'),
    fileEntry(site, 'kokoro/voices-v1.0.bin', 'voices-v1.0.bin'),
  ];
  const pack = (id: string, rel: string) => {
    m.voicePacks[id].size = fs.statSync(path.join(site, rel)).size;
    m.voicePacks[id].sha256 = sha(path.join(site, rel));
  };
  pack('ostrel', 'voices/data_ostrel.zip');
  pack('qwen3-asr', 'qwen3-asr/qwen3-asr.zip');
  pack('kokoro-dict-zh', 'kokoro/kokoro-dict-zh.zip');
  const file = path.join(root, 'manifest.json');
  fs.writeFileSync(file, JSON.stringify(m));
  return site;
}

test.describe.configure({ mode: 'serial' });

test('queue, apply on the Ostrel engine, cancel, delete, and a fault that applies nothing', async ({ page }) => {
  test.setTimeout(240_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-models-'));
  // The mirror serves root/site; it is started first so the catalogue can name it.
  fs.mkdirSync(path.join(root, 'site'), { recursive: true });
  const mirror = await Mirror.start(path.join(root, 'site'));
  let app: PellApp | null = null;
  try {
    prepare(root, mirror);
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

    // Queue two downloads; the kokoro file trickles so progress can be watched.
    await mirror.fault('/hf/kokoro/kokoro-v1.0.onnx', { rate: 1_000_000, chunk: 16384 });
    await mm.getByTestId('model-check-ostrel').check();
    await mm.getByTestId('model-check-kokoro-82M').check();
    await mm.getByTestId('model-apply').click();
    await expect(mm.getByTestId('model-apply')).toHaveText(/Downloading (1|2)\/2/);
    await expect(mm.getByTestId('model-apply')).toHaveText('Downloading 2/2', { timeout: 60_000 });
    await expect(mm.getByTestId('model-progress-kokoro-82M')).toBeVisible({ timeout: 30_000 });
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
    expect(fs.existsSync(path.join(dl, 'kokoro', 'dicts', 'zh', 'dict.txt'))).toBe(true);

    // Delete Kokoro: its files go, Ostrel stays applied.
    await page.getByTestId('open-model-manager').click();
    await expect(mm).toBeVisible();
    await mm.getByTestId('model-row-kokoro-82M').click();
    await mm.getByTestId('model-delete').click();
    await expect(mm.getByTestId('model-delete')).toHaveText('Confirm?');
    await mm.getByTestId('model-delete').click();
    await expect(mm.getByTestId('model-detail')).toBeHidden();
    await expect(mm.getByTestId('model-state-kokoro-82M')).toHaveText('Not downloaded');
    expect(fs.existsSync(path.join(dl, 'kokoro'))).toBe(false);
    await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready', { timeout: 60_000 });

    // Cancel: re-download Kokoro from its detail page, slowly, and cancel it.
    await mirror.reset();
    await mirror.fault('/hf/kokoro/kokoro-v1.0.onnx', { rate: 200_000, chunk: 8192 });
    await mm.getByTestId('model-row-kokoro-82M').click();
    await expect(mm.getByTestId('model-detail')).toBeVisible();
    await mm.getByTestId('model-enable').click();
    await mm.getByTestId('model-row-kokoro-82M').click();
    await expect(mm.getByTestId('model-detail-progress')).toBeVisible({ timeout: 30_000 });
    await mm.getByTestId('model-cancel').click();
    await expect(mm.getByTestId('model-detail-progress')).toBeHidden();
    await mm.getByText('Back').click();
    await expect(mm.getByTestId('model-apply')).toBeEnabled();
    await expect(mm.getByTestId('model-state-kokoro-82M')).toHaveText('Not downloaded');

    // A mirror fault: wrong bytes on both mirrors, a clear error, nothing applied.
    await mirror.reset();
    await mirror.fault('/hf/kokoro/kokoro-v1.0.onnx', { wrongBytes: true });
    await mirror.fault('/ms/kokoro/kokoro-v1.0.onnx', { wrongBytes: true });
    await mm.getByTestId('model-check-kokoro-82M').check();
    await mm.getByTestId('model-apply').click();
    await expect(mm.getByTestId('model-error')).toContainText('failed on all mirrors', { timeout: 60_000 });
    await expect(mm.getByTestId('model-error')).toContainText('download verification failed');
    await expect(mm.getByTestId('model-apply')).toBeEnabled();
    const after = (await bridgeCall(page, 'GetModelConfigs')) as any;
    expect(after.value.map((c: any) => c.activeModelId)).toEqual(['ostrel']);
    await page.screenshot({ path: path.join(artifacts, 'fault.png') });
  } finally {
    if (app) await app.kill();
    mirror.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
