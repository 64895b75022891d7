import { afterEach, describe, expect, it, vi } from 'vitest';
import en from './en';
import { lookup, mergeDict, texts } from '.';
import { LOCALES } from './locales';

const FAMILY_SIZES: [string, number][] = [
  ['common', 26],
  ['ttsStatus', 6],
  ['toast', 18],
  ['sidebar', 31],
  ['editor', 26],
  ['cell', 9],
  ['toolbar', 15],
  ['voicePanel', 19],
  ['scriptPanel', 15],
  ['generation', 31],
  ['dialog', 22],
  ['welcome', 24],
  ['voiceLibrary', 37],
  ['voiceDesign', 82],
  ['settings', 32],
  ['task', 2],
  ['closingDialog', 4],
  ['voiceOptions', 6],
  ['miniVoiceLibrary', 4],
  ['avatarPicker', 2],
  ['modelManager', 102],
  ['step2', 13],
  ['voiceClone', 69],
  ['nav', 5],
  ['taskDashboard', 22],
  ['step3', 19],
  ['step1', 32],
  ['outcomes', 13],
  ['fileChooser', 19],
];

function leafKeys(o: Record<string, unknown>, p = ''): string[] {
  const out: string[] = [];
  for (const [k, v] of Object.entries(o)) {
    const key = p ? `${p}.${k}` : k;
    if (v && typeof v === 'object' && !Array.isArray(v)) out.push(...leafKeys(v as Record<string, unknown>, key));
    else out.push(key);
  }
  return out;
}

describe('English dictionary', () => {
  it('has every family, in order, with its number of keys', () => {
    expect(Object.keys(en)).toEqual(FAMILY_SIZES.map(([f]) => f));
    for (const [family, size] of FAMILY_SIZES) {
      expect(leafKeys((en as Record<string, unknown>)[family] as Record<string, unknown>), family).toHaveLength(size);
    }
  });

  it('fills inserted values into the fixed wording', () => {
    const cases: [string, string][] = [
      [en.toast.downloadRetry(2, 3, 'model.gguf'), 'Connection failed (attempt 2/3), retrying model.gguf...'],
      [en.dialog.ttsCrash.waiting(1), 'Retrying... 1 second...'],
      [en.dialog.ttsCrash.waiting(5), 'Retrying... 5 seconds...'],
      [en.generation.locked('voice design'), 'Please wait: voice design is in progress.'],
      [en.generation.engineNotReady('kokoro'), 'Cannot generate speech: kokoro engine is not running.'],
      [en.closingDialog.waitingGeneration('file generation'), 'Waiting for file generation to finish ...'],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });

  it('addresses keys by dotted path, also keys that contain dots', () => {
    expect(lookup(en, 'generation.channelLabel.project-file')).toBe('file generation');
    expect(lookup(en, 'voiceClone.errors.ERR_VRFY_ASR')).toBe('Could not process your recording. Please try again.');
    expect(lookup(en, 'modelManager.models.qwen3-tts-0.6b.memory')).toBe('~2 GB');
    expect(lookup(en, 'settings.playPreview')).toBe('Play preview audio');
    expect(lookup(en, 'voiceClone.errors.ERR_NOPE')).toBeUndefined();
  });
});

describe('texts(language)', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('falls back to English key by key', () => {
    LOCALES.fr = {
      common: { ok: "D'accord" },
      generation: { voiceMismatch: (d: string, v: string, e: string) => `${e}/${v}/${d}` },
      modelManager: { slides: [{ icon: 'x', tag: 'T', title: 'Titre', desc: 'D' }] },
    };
    const fr = texts('fr');
    expect(fr.common.ok).toBe("D'accord");
    expect(fr.common.audioUnavailable).toBe('Audio is unavailable right now. Please try again.');
    expect(fr.common.cancel).toBe('Cancel');
    expect(fr.generation.voiceMismatch('French', 'af_bella', 'Kokoro')).toBe('Kokoro/af_bella/French');
    expect(fr.modelManager.slides).toHaveLength(1);
  });

  it.each(['xx', '', undefined, null])('gives English for %s', (code) => {
    expect(texts(code as string)).toEqual(en);
  });

  it('uses a dictionary that has no entry in the settings list', () => {
    LOCALES.th = { nav: { project: 'โครงการ' } };
    expect(texts('th').nav.project).toBe('โครงการ');
    expect(texts('th').nav.task).toBe('Tasks');
  });

  it('merges records, takes lists whole and drops unknown keys', () => {
    const merged = mergeDict(
      { a: { b: 1, c: 2 }, l: [1, 2, 3], s: 'x' },
      { a: { b: 9, z: 5 }, l: [7], s: 'y', extra: 1 },
    );
    expect(merged).toEqual({ a: { b: 9, c: 2 }, l: [7], s: 'y' });
  });

  it('chooses the Windows wording of the four platform texts', () => {
    vi.stubGlobal('navigator', { platform: 'Win32' });
    const t = texts('en');
    expect(t.voiceLibrary.native).toBe('Windows');
    expect(t.modelManager.models.native.description).toMatch(/^Windows built-in voices/);
    expect(t.voicePanel.nativeQualityWarning).toMatch(/^Windows/);
    expect(t.voiceLibrary.nativeTooltip).toMatch(/Windows/);
    vi.unstubAllGlobals();
    expect(texts('en').voiceLibrary.native).toBe('Linux');
  });
});
