import { describe, expect, it } from 'vitest';
import { engineOfKey, isEngineReady, previewKind, previewText, resolveVoiceKey } from './voiceRules';
import { ttsReportFields } from '../shared/telemetry';
import { synthesisParams } from '../generation/voiceParams';
import { namedNarratorScripts } from '../testing/backEndDocuments';

const script = {
  mode: 'script',
  roles: [
    { name: 'auto-narrator', voiceKey: 'kokoro:af_bella' },
    { name: 'Alice', voiceKey: 'qwen3:Vivian' },
    { name: 'Bob' },
  ],
};

describe('voice key of a cell', () => {
  it.each<[string, object, object | null, string]>([
    ['the role of the cell', { role: 'Alice' }, script, 'qwen3:Vivian'],
    ['the narrator without a role', {}, script, 'kokoro:af_bella'],
    ['the narrator for an unknown role', { role: 'Zed' }, script, 'kokoro:af_bella'],
    ['empty for a role without key', { role: 'Bob' }, script, ''],
    [
      'the cell voice in normal mode',
      { voiceParams: { voiceKey: 'system:en' } },
      { mode: 'normal', roles: script.roles },
      'system:en',
    ],
    [
      'the cell voice in a script without roles',
      { role: 'Alice', voiceParams: { voiceKey: 'x:y' } },
      { mode: 'script', roles: [] },
      'x:y',
    ],
    ['empty without voice params', {}, null, ''],
  ])('%s', (_n, cell, file, want) => {
    expect(resolveVoiceKey(cell, file as never)).toBe(want);
  });
});

describe('the narrator of a script, named or not, as the back end stores it', () => {
  const { narratorRoles, play } = namedNarratorScripts();

  it.each(Object.entries(narratorRoles))('%s speaks the lines without a role', (word, roles) => {
    // Each role gets a voice of its own; the narrator is the role that is not Alice.
    const voiced = roles.map((r) => ({ ...r, voiceKey: `k:${r.name}` }));
    const narrator = word === '(none)' ? 'auto-narrator' : word;
    expect(voiced.map((r) => r.name)).toContain(narrator);
    const file = { mode: 'script', roles: voiced };
    expect(resolveVoiceKey({ role: 'auto-narrator' }, file)).toBe(`k:${narrator}`);
    expect(resolveVoiceKey({}, file)).toBe(`k:${narrator}`);
  });

  it("gives a line added with nothing selected the named narrator's voice and factors", () => {
    const added = play.chunk.cells.find((c) => c.id === '1700000000000')!;
    expect(added.role).toBe('auto-narrator');
    expect(play.open.roles!.map((r) => r.name)).toEqual(['Erzähler', 'Alice']);
    for (const c of play.chunk.cells) expect(resolveVoiceKey(c, play.open)).toBe('system:en_US:English');
    expect(synthesisParams(added, play.open)).toEqual({ speed: 1.5, pitch: 1, volume: 1 });
  });
});

describe('engine readiness', () => {
  it.each<[string, Record<string, string> | null, boolean]>([
    ['qwen3', { 'qwen3-tts-1.7b': 'ok' }, true],
    ['qwen3', { qwen3: 'ok' }, true],
    ['qwen3', { qwen3x: 'ok' }, false],
    ['qwen3', { 'qwen3-tts-1.7b': 'loading' }, false],
    ['kokoro', {}, false],
    ['', { '': 'ok' }, false],
    ['system', null, false],
  ])('%s in %j', (engine, map, want) => {
    expect(isEngineReady(engine, map)).toBe(want);
  });

  it.each([
    ['system:en_US:Alex', 'system'],
    ['kokoro:af', 'kokoro'],
    ['ostrel:anna', 'ostrel'],
    ['designed:abc', 'qwen3'],
    ['plain', 'qwen3'],
  ])('engine of %s is %s', (key, engine) => expect(engineOfKey(key)).toBe(engine));
});

describe('previews', () => {
  it.each<[object, boolean, string]>([
    [{ has_preview: true, preview_url: 'http://x/p.wav' }, true, 'play'],
    [{ has_preview: true, preview_exists: true }, true, 'unavailable'],
    [{ has_preview: true }, true, 'none'],
    [{}, true, 'onDemand'],
    [{}, false, 'none'],
  ])('%j', (v, onDemand, kind) => {
    expect(previewKind(v, onDemand).kind).toBe(kind);
  });

  it('picks the preview text by the first two letters of the language', () => {
    expect(previewText('zh-tw')).toBe(previewText('zh'));
    expect(previewText('DE')).toMatch(/Stimme/);
    expect(previewText('xx')).toBe(previewText('en'));
    expect(previewText(undefined)).toBe(previewText('en'));
  });
});

describe('usage report fields', () => {
  it.each([
    ['system:en', undefined, ['native', 'system', 'native']],
    ['kokoro:af', undefined, ['ai', 'kokoro', 'kokoro-82M']],
    ['designed:x', undefined, ['ai', 'qwen3', 'qwen3']],
    ['ostrel:a', 'ostrel', ['ai', 'ostrel', 'ostrel']],
  ])('%s', (key, engine, [voiceType, e, model]) => {
    expect(ttsReportFields(key, engine)).toEqual({ voiceType, engine: e, modelName: model });
  });
});
