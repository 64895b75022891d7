import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import en from '../i18n/en';
import { takeLock } from '../shared/generationLock';
import { FakeBridge } from '../testing/fakeBridge';
import { setEditorHost, type EditorHost } from './editorHost';
import { displayRoles, roleColor, synthesisParams, ROLE_COLORS } from './voiceParams';
import { coverOf, engineLabel, genderOf, tagLabel } from '../voices/voiceDisplay';
import { changedFactors, clampFactor } from './VoiceOptionsDialog';
import {
  addRole,
  changeCellRole,
  removeRole,
  roleInUse,
  setFileVoice,
  toggleScriptMode,
  updateParams,
  updateRoleVoice,
} from './voiceOps';
import type { Cell, FileData } from '../bridge/types';
import { namedNarratorScripts } from '../testing/backEndDocuments';

class Host implements Partial<EditorHost> {
  keys: string[] = [];
  opened: string[] = [];
  constructor(
    public file: FileData,
    public list: Cell[],
  ) {}
  currentFile = () => this.file;
  cells = () => this.list;
  patchCell = (id: string, patch: Partial<Cell>) => {
    this.list = this.list.map((c) => (c.id === id ? { ...c, ...patch } : c));
  };
  patchFile = (patch: Partial<FileData>) => {
    this.file = { ...this.file, ...patch } as FileData;
  };
  ensureVoiceMaps = (keys: string[]) => void this.keys.push(...keys);
  openFile = async (name: string) => void this.opened.push(name);
  refreshFileList = () => {};
}

let bridge: FakeBridge;
let host: Host;
const deltas = () =>
  bridge.calls.filter((c) => c.method === 'SaveCellsDelta').map((c) => JSON.parse(String(c.args[1])));

beforeEach(() => {
  bridge = new FakeBridge({
    SaveCellsDelta: null,
    SetFileVoice: null,
    UpdateRoleVoice: null,
    AddScriptRole: null,
    RemoveScriptRole: (_f: unknown, name: unknown) => (name === 'Busy' ? new Error('role not found: Busy') : null),
    ToggleScriptMode: { fileName: 'doc.txt' },
  });
  setBridge(bridge);
  host = new Host(
    { fileName: 'doc.txt', mode: 'normal', defaultVoiceParams: { voiceKey: 'A', speed: 1, pitch: 1, volume: 1 } },
    [
      {
        id: 'c1',
        text: 'one',
        status: 'done',
        audioFile: 'doc/1.wav',
        voiceParams: { voiceKey: 'A', speed: 1.5, pitch: 1, volume: 1 },
      },
      { id: 'c2', text: 'two', status: 'idle' },
      {
        id: 'c3',
        text: 'three',
        status: 'done',
        audioFile: 'doc/3.wav',
        voiceParams: { voiceKey: 'B', speed: 1, pitch: 1, volume: 1 },
      },
    ],
  );
  setEditorHost(host as unknown as EditorHost);
  vi.spyOn(toast, 'info').mockImplementation(() => 0);
});
afterEach(() => {
  setEditorHost(null);
  setBridge(null);
  vi.restoreAllMocks();
});

describe('cell and document voices', () => {
  it('saves the whole patched cell at once and turns a generated cell stale only when a value changes', async () => {
    await updateParams('c1', { speed: 1.5 });
    expect(host.list[0].status).toBe('done');
    await updateParams('c1', { speed: 1.2 });
    expect(host.list[0]).toMatchObject({ status: 'stale', voiceParams: { voiceKey: 'A', speed: 1.2 } });
    expect(deltas()[1]).toEqual({
      updated: [
        {
          id: 'c1',
          text: 'one',
          status: 'stale',
          audioFile: 'doc/1.wav',
          voiceParams: { voiceKey: 'A', speed: 1.2, pitch: 1, volume: 1 },
        },
      ],
      inserted: [],
      deleted: [],
    });
  });

  it('gives a cell without params the document default before the patch', async () => {
    await updateParams('c2', { voiceKey: 'C' });
    expect(host.list[1].voiceParams).toEqual({ voiceKey: 'C', speed: 1, pitch: 1, volume: 1 });
    expect(host.keys).toEqual(['C']);
  });

  it('never sends a generation status of its own', async () => {
    host.patchCell('c2', { status: 'generating' });
    await updateParams('c2', { volume: 0.5 });
    expect(deltas()[0].updated[0].status).toBe('');
    expect(host.list[1].status).toBe('generating');
  });

  it('applies a document voice to every loaded cell, staling the generated ones that change', async () => {
    await setFileVoice({ voiceKey: 'A' });
    expect(bridge.calls[0]).toEqual({
      method: 'SetFileVoice',
      args: ['doc.txt', JSON.stringify({ voiceKey: 'A', speed: 0, pitch: 0, volume: 0 })],
    });
    expect(host.list.map((c) => [c.voiceParams?.voiceKey, c.status])).toEqual([
      ['A', 'done'],
      ['A', 'idle'],
      ['A', 'stale'],
    ]);
  });
});

describe('script roles', () => {
  beforeEach(() => {
    host.file = {
      fileName: 'doc.txt',
      mode: 'script',
      roles: [
        { name: 'auto-narrator', voiceKey: 'N' },
        { name: 'Alice', voiceKey: 'A', speed: 1 },
      ],
    };
    host.list = [
      { id: 'c1', text: 'one', status: 'done', role: 'Alice' },
      { id: 'c2', text: 'two', status: 'done' },
    ];
  });

  it("re-voices a role and stales that role's generated cells", async () => {
    await updateRoleVoice('Alice', { speed: 1.3 });
    expect(host.file.roles![1]).toMatchObject({ name: 'Alice', voiceKey: 'A', speed: 1.3 });
    expect(host.list.map((c) => c.status)).toEqual(['stale', 'done']);
    expect(synthesisParams(host.list[0], host.file)).toEqual({ speed: 1.3, pitch: 1, volume: 1 });
    expect(synthesisParams(host.list[1], host.file)).toEqual({ speed: 1, pitch: 1, volume: 1 });
  });

  it('stales the lines without a role of their own with the named narrator, as the back end does', async () => {
    const { play } = namedNarratorScripts();
    host.file = play.open;
    host.list = play.chunk.cells.map((c) => ({ ...c, status: 'done' }));
    await updateRoleVoice('Alice', { speed: 1.2 });
    expect(host.list.map((c) => c.status)).toEqual(['done', 'stale', 'done']);
    await updateRoleVoice('Erzähler', { speed: 1.25 });
    expect(host.list.map((c) => c.status)).toEqual(['stale', 'stale', 'stale']);
    expect(synthesisParams(host.list[2], host.file)).toEqual({ speed: 1.25, pitch: 1, volume: 1 });
  });

  it('changes a cell role with a delta of only its id and role', async () => {
    await changeCellRole('c2', 'Alice');
    expect(deltas()).toEqual([{ updated: [{ id: 'c2', role: 'Alice' }], inserted: [], deleted: [] }]);
    expect(roleInUse('auto-narrator')).toBe(false);
  });

  it.each([
    ['a role of another voice', 'c2', 'Alice', 'stale'],
    ['a role of the same voice', 'c1', 'Twin', 'done'],
    ['an unknown role, spoken by the narrator', 'c2', 'Nobody', 'done'],
  ])('gives a done cell %s and marks it as the back end stores it', async (_n, id, role, want) => {
    host.file = { ...host.file, roles: [...host.file.roles!, { name: 'Twin', voiceKey: 'A', speed: 1 }] };
    await changeCellRole(id, role);
    expect(host.list.find((c) => c.id === id)).toMatchObject({ role, status: want });
  });

  it('adds a role with factors 1 and keeps a role whose removal failed', async () => {
    await addRole('Busy');
    expect(host.file.roles!.at(-1)).toEqual({ name: 'Busy', voiceKey: '', speed: 1, pitch: 1, volume: 1 });
    await expect(removeRole('Busy')).rejects.toThrow('role not found: Busy');
    expect(host.file.roles!.map((r) => r.name)).toEqual(['auto-narrator', 'Alice', 'Busy']);
    await removeRole('Alice');
    expect(host.file.roles!.map((r) => r.name)).toEqual(['auto-narrator', 'Busy']);
  });

  it('refuses to switch modes while a generation runs', async () => {
    const lock = takeLock('project-file')!;
    expect(await toggleScriptMode(false)).toBe(false);
    lock.release();
    expect(toast.info).toHaveBeenCalledWith('Please wait: file generation is in progress. Cannot switch mode now.');
    expect(bridge.count('ToggleScriptMode')).toBe(0);
    expect(await toggleScriptMode(false)).toBe(true);
    expect(host.opened).toEqual(['doc.txt']);
  });

  it('shows roles with a stable colour and factors of 1 for missing or zero values', () => {
    expect(roleColor('Alice')).toBe(roleColor('Alice'));
    expect(ROLE_COLORS).toContain(roleColor('Alice'));
    // "Aa" and "BB" share a Java string hash.
    expect(roleColor('Aa')).toBe(roleColor('BB'));
    expect(roleColor('')).toBe('#FF6B6B');
    expect(displayRoles([{ name: 'X', speed: 0 }])[0]).toMatchObject({ voiceKey: '', speed: 1, pitch: 1, volume: 1 });
  });
});

describe('voice display', () => {
  it.each<[string, string]>([
    ['Male', 'Male'],
    ['young adult', 'Young adult'],
    ['British Accent', 'British'],
    ['四川话', 'Sichuan dialect'],
    ['calm', 'calm'],
  ])('names the tag %s as %s', (tag, want) => {
    expect(tagLabel(tag, en)).toBe(want);
  });

  it.each<[string, ReturnType<typeof coverOf>]>([
    ['', { kind: 'none' }],
    ['🦊', { kind: 'symbol', text: '🦊' }],
    ['/home/u/covers/a.png', { kind: 'local', path: '/home/u/covers/a.png' }],
    ['/etc/passwd', { kind: 'none' }],
    ['https://x.test/a.png', { kind: 'url', url: 'https://x.test/a.png' }],
    ['covers/a.png', { kind: 'url', url: 'http://127.0.0.1:9876/file/covers/a.png' }],
  ])('reads the cover %j', (cover, want) => {
    expect(coverOf(cover, 'http://127.0.0.1:9876')).toEqual(want);
  });

  it('finds the gender and the engine label', () => {
    expect(genderOf(['calm', 'Female', 'male'])).toBe('female');
    expect(genderOf(['neutral'])).toBeNull();
    expect(engineLabel('qwen3', en)).toBe('Qwen3-TTS engine');
    expect(engineLabel('system', en)).toBe('Linux engine');
    expect(engineLabel('other', en)).toBe('other');
  });
});

describe('voice options', () => {
  it.each<['speed' | 'pitch' | 'volume', number, number]>([
    ['speed', 0.1, 0.5],
    ['speed', 2.44, 2],
    ['pitch', 1.26, 1.3],
    ['volume', -1, 0],
    ['volume', 0, 0],
    ['volume', Number.NaN, 1],
  ])('clamps %s %d to %d', (f, v, want) => {
    expect(clampFactor(f, v)).toBe(want);
  });

  it('saves only the values that changed since opening', () => {
    expect(changedFactors({ speed: 1.5, pitch: 1, volume: 1 }, { speed: 1.5, pitch: 1.2, volume: 1 })).toEqual({
      pitch: 1.2,
    });
    expect(changedFactors({ speed: 1, pitch: 1, volume: 1 }, { speed: 1, pitch: 1, volume: 1 })).toEqual({});
  });
});
