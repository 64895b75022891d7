import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import { handleStatusEvent, setStatus, useController } from '../shared/controller';
import { takeLock, lockHeld } from '../shared/generationLock';
import { useSettings, defaultSettings } from '../settings/settings';
import { useProject, type ProjectInfo } from '../workspace/projectStore';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { cancelFileGeneration, fileTargets, generate, generateFile, mergeFormat } from './generate';
import { setEditorHost, type EditorHost } from './editorHost';
import { initialGeneration, useGeneration } from './generationStore';
import type { Cell, FileData } from '../bridge/types';
import { seedEndpoint, seedManifest } from '../testing/seeds';
import { loopbackSpeechServer, pcm, speak, type Script } from '../testing/loopbackSpeechServer';
import { ERR_STREAM_BROKEN } from '../speech/streamClient';
import { serverWaitBegins } from '../testing/serverWait';
import { namedNarratorScripts } from '../testing/backEndDocuments';

const srv = loopbackSpeechServer();

// An editor holding the whole document in memory.
class MemoryHost implements EditorHost {
  urls: Record<string, string> = {};
  exists: Record<string, boolean> = {};
  pending = new Set<string>();
  scrolled: string[] = [];
  constructor(
    public file: FileData,
    public list: Cell[],
  ) {}
  currentFile() {
    return this.file;
  }
  cells() {
    return this.list;
  }
  selectedCellId() {
    return null;
  }
  audioUrl(id: string) {
    return this.urls[id];
  }
  audioExists(id: string) {
    return !!this.exists[id];
  }
  patchCell(id: string, patch: Partial<Cell>) {
    this.list = this.list.map((c) => (c.id === id ? { ...c, ...patch } : c));
  }
  setCellAudio(cell: Cell, url: string | undefined, exists: boolean) {
    this.list = this.list.map((c) => (c.id === cell.id ? cell : c));
    if (url) this.urls[cell.id] = url;
    this.exists[cell.id] = exists;
  }
  patchFile() {}
  hasPendingEdit(id: string) {
    return this.pending.has(id);
  }
  async saveCells() {
    this.pending.clear();
  }
  scrollToCell(id: string) {
    this.scrolled.push(id);
  }
  ensureVoiceMaps() {}
  async openFile() {}
  async reloadFile() {}
  refreshFileList() {}
}

const VOICE = { key: 'system:en_US:English', name: 'English', engine: 'system', lang: 'en' };
const TEXTS = [
  'The first paragraph speaks of the morning light over the quiet harbour town.',
  'A second paragraph follows the fishing boats as they leave the narrow bay.',
  'The third paragraph ends the story with the evening bells of the old church.',
];

function cells(statuses: string[]): Cell[] {
  return statuses.map((status, i) => ({
    id: `c${i + 1}`,
    text: TEXTS[i % TEXTS.length],
    status,
    voiceParams: { voiceKey: VOICE.key, speed: 1, pitch: 1, volume: 1 },
    ...(status === 'done' ? { audioFile: `doc/${i}.wav` } : {}),
  }));
}

let bridge: FakeBridge;
let host: MemoryHost;
// The back end's side: the cell data file and which cell audio files can be read.
let disk: Cell[];
let readable: Set<string>;
let saved: { file: string; id: string; format: string; speed: number }[];
let merges: string[];

function setup(list: Cell[], file: Partial<FileData> = {}) {
  host = new MemoryHost({ fileName: 'doc.txt', mode: 'normal', ...file }, list);
  for (const c of list) if (c.status === 'done') host.exists[c.id] = true;
  setEditorHost(host);
  disk = list.map((c) => ({ ...c }));
  readable = new Set(list.filter((c) => c.status === 'done').map((c) => c.id));
  bridge.answers.GetFileChunk = (_f: unknown, offset: unknown) => {
    const o = Number(offset);
    const page = disk.slice(o, o + 2);
    const audioExists: Record<string, boolean> = {};
    for (const c of page)
      if (c.audioFile && (c.status === 'done' || c.status === 'stale')) audioExists[c.id] = readable.has(c.id);
    return { cells: page, total: disk.length, hasMore: o + 2 < disk.length, offset: o, limit: 100, audioExists };
  };
}

beforeEach(async () => {
  srv.received = [];
  srv.script = speak;
  saved = [];
  merges = [];
  await seedEndpoint(srv.url, 'tok');
  await seedManifest({ models: { 'qwen3-tts-0.6b': { languages: ['en'] } } });
  useSettings.setState({ settings: { ...defaultSettings(), audioFormat: 'wav' } });
  useGeneration.setState({ ...initialGeneration });
  useController.setState({ status: 'ready', engines: { system: 'ok' }, kokoroDicts: {}, ttsCrashLimitExceeded: false });
  bridge = new FakeBridge({
    GetVoiceDetail: (key: unknown) =>
      key === VOICE.key ? VOICE : key === 'kokoro:zf_x' ? { key, engine: 'kokoro', lang: 'zh' } : null,
    SaveRawAudio: (file: unknown, id: unknown, _b64: unknown, format: unknown, speed: unknown) => {
      saved.push({ file: String(file), id: String(id), format: String(format), speed: Number(speed) });
      const c = host.list.find((x) => x.id === id)!;
      const cell = { ...c, status: 'done', audioFile: `doc/${String(id)}.wav` };
      disk = disk.map((x) => (x.id === id ? cell : x));
      readable.add(String(id));
      return {
        cell,
        audioUrl: `http://r/${String(id)}`,
        audioExists: true,
      };
    },
    SaveCellsDelta: null,
    GetFullAudioInfo: { url: 'http://r/merged', exists: false },
    MergeFileAudio: (_f: unknown, fmt: unknown) => {
      if (!disk.some((c) => c.status === 'done' && readable.has(c.id))) return new Error('no audio to merge');
      merges.push(String(fmt));
    },
    GetTTSToken: 'tok',
    // The back end's view of the speech server follows the page's status here.
    GetTTSServerStatus: () => ({ status: useController.getState().status }),
    TrackTTSGeneration: null,
    TrackParagraphTTSStart: null,
    TrackParagraphTTSComplete: null,
  });
  setBridge(bridge);
  for (const k of ['info', 'warning', 'error'] as const) vi.spyOn(toast, k).mockImplementation(() => 0);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  setEditorHost(null);
  setBridge(null);
  vi.restoreAllMocks();
});

describe('paragraph generation', () => {
  it('speaks the cell, saves it in the cell format with its role factors, and queues it for playing', async () => {
    setup([{ id: 'c1', text: TEXTS[0], status: 'idle', role: 'Alice' }], {
      mode: 'script',
      roles: [
        { name: 'auto-narrator', voiceKey: VOICE.key },
        { name: 'Alice', voiceKey: VOICE.key, speed: 1.5 },
      ],
    });
    await generate('c1');
    expect(srv.requests).toHaveLength(1);
    expect(srv.requests[0].voice_key).toBe(VOICE.key);
    expect(saved).toEqual([{ file: 'doc.txt', id: 'c1', format: 'wav', speed: 1.5 }]);
    expect(host.list[0].status).toBe('done');
    expect(host.urls.c1).toBe('http://r/c1');
    const g = useGeneration.getState();
    expect(g.autoPlayCellId).toBe('c1');
    expect(g.audioGenCount).toBe(1);
    expect(g.genProgress).toEqual({});
    expect(lockHeld()).toBe(false);
  });

  it.each<[string, Partial<Cell>, Record<string, string>, string | null]>([
    ['no voice', { voiceParams: null }, {}, null],
    ['a stopped engine', {}, {}, 'Cannot generate speech: system engine is not running.'],
    [
      'a missing Kokoro dictionary',
      { voiceParams: { voiceKey: 'kokoro:zf_x' } },
      { kokoro: 'ok' },
      'Kokoro Chinese dictionary not installed. Please download it first.',
    ],
  ])('stops before any socket with %s', async (_name, patch, engines, cellError) => {
    setup([{ ...cells(['idle'])[0], ...patch }]);
    useController.setState({ engines });
    await generate('c1');
    expect(srv.requests).toHaveLength(0);
    expect(bridge.count('SaveRawAudio')).toBe(0);
    expect(useGeneration.getState().cellErrors.c1 ?? null).toBe(cellError);
    expect(host.list[0].status).toBe(cellError ? 'error' : 'idle');
    expect(lockHeld()).toBe(false);
  });

  it('fails the cell with the server text and never reports success', async () => {
    setup(cells(['idle']));
    srv.script = (ws) => ws.send(JSON.stringify({ error: 'engine exploded' }));
    await generate('c1');
    expect(host.list[0].status).toBe('error');
    expect(useGeneration.getState().cellErrors.c1).toBe('engine exploded');
    const done = bridge.calls.filter((c) => c.method === 'TrackParagraphTTSComplete').map((c) => c.args[0]);
    expect(done).toEqual(['failed']);
  });

  it('fails a cell whose stream breaks after some audio and keeps its earlier audio', async () => {
    setup(cells(['done']));
    host.urls.c1 = 'http://r/old';
    srv.script = (ws) => {
      ws.send(pcm(240));
      ws.send(JSON.stringify({ event: 'progress', pct: 40 }), () => ws.terminate());
    };
    await generate('c1');
    expect(bridge.count('SaveRawAudio')).toBe(0);
    expect(host.list[0]).toMatchObject({ status: 'error', audioFile: 'doc/0.wav' });
    expect(host.urls.c1).toBe('http://r/old');
    expect(useGeneration.getState().cellErrors.c1).toBe(ERR_STREAM_BROKEN);
    expect(useGeneration.getState().autoPlayCellId).toBeNull();
  });

  it('refuses while another generation holds the lock', async () => {
    setup(cells(['idle']));
    const other = takeLock('task')!;
    await generate('c1');
    other.release();
    expect(toast.info).toHaveBeenCalledWith('Please wait: batch generation is in progress.');
    expect(srv.requests).toHaveLength(0);
  });

  it('keeps an edit made while the cell was being generated and marks it stale', async () => {
    setup(cells(['idle']));
    srv.script = (ws) => {
      // The user edits the cell while the server speaks the old text.
      host.patchCell('c1', { text: 'An edited text.' });
      speak(ws, {});
    };
    await generate('c1');
    expect(host.list[0]).toMatchObject({ text: 'An edited text.', status: 'stale', audioFile: 'doc/c1.wav' });
    const delta = bridge.calls.find((c) => c.method === 'SaveCellsDelta');
    expect(JSON.parse(String(delta?.args[1]))).toEqual({
      updated: [{ id: 'c1', text: 'An edited text.', status: 'stale' }],
      inserted: [],
      deleted: [],
    });
  });
});

describe('file generation', () => {
  it('targets new, changed, failed and audio-less cells and skips blank ones', () => {
    const list: Cell[] = [
      { id: 'a', text: 'x', status: 'done', audioFile: 'd/a.wav' },
      { id: 'b', text: 'x', status: 'done', audioFile: 'd/b.wav' },
      { id: 'c', text: 'x', status: 'stale', audioFile: 'd/c.wav' },
      { id: 'd', text: 'x', status: 'error' },
      { id: 'e', text: '  ', status: 'idle' },
      { id: 'f', text: 'x', status: 'idle' },
    ];
    const exists = (id: string) => id !== 'b';
    expect(fileTargets(list, false, exists).map((c) => c.id)).toEqual(['b', 'c', 'd', 'f']);
    expect(fileTargets(list, true, exists).map((c) => c.id)).toEqual(['a', 'b', 'c', 'd', 'f']);
  });

  it.each<[string, string, string]>([
    ['m4a', 'm4b', 'm4a'],
    ['mp3', 'mp3', 'mp3'],
    ['wav', 'wav', 'wav'],
  ])('with the setting %s merges as %s and saves cells as %s', async (setting, merged, cell) => {
    setup(cells(['done', 'idle']));
    useSettings.setState({ settings: { ...defaultSettings(), audioFormat: setting } });
    expect(mergeFormat()).toBe(merged);
    await generateFile();
    expect(saved.map((s) => [s.id, s.format])).toEqual([['c2', cell]]);
    expect(merges).toEqual([merged]);
  });

  it('speaks a cell again in the voice it was given while it was spoken; the old voice is never marked done', async () => {
    const OTHER = { ...VOICE, key: 'system:en_GB:British' };
    setup(cells(['idle', 'idle']));
    bridge.answers.GetVoiceDetail = (key: unknown) => (key === VOICE.key ? VOICE : key === OTHER.key ? OTHER : null);
    const save = bridge.answers.SaveRawAudio as (...a: unknown[]) => unknown;
    // As the back end: a save of a cell whose stored voice is not the one spoken is refused.
    bridge.answers.SaveRawAudio = (...a: unknown[]) => {
      const spoken = a[7] as { text: string; voiceKey: string };
      const stored = disk.find((c) => c.id === a[1])!;
      if (spoken.voiceKey !== stored.voiceParams?.voiceKey)
        return new Error('cell changed since its audio was made: its voice was changed');
      return save(...a);
    };
    let changed = false;
    srv.script = (ws, req) => {
      if (!changed) {
        // The document's voice is changed (and saved) while the first cell is spoken.
        changed = true;
        const other = { voiceKey: OTHER.key, speed: 1, pitch: 1, volume: 1 };
        disk = disk.map((c) => ({ ...c, voiceParams: other }));
        for (const c of host.list) host.patchCell(c.id, { voiceParams: other });
      }
      speak(ws, req);
    };
    await generateFile();
    expect(srv.requests.map((r) => r.voice_key)).toEqual([VOICE.key, OTHER.key, OTHER.key]);
    expect(saved.map((x) => x.id)).toEqual(['c1', 'c2']);
    expect(host.list.map((c) => c.status)).toEqual(['done', 'done']);
    expect(useGeneration.getState().cellErrors).toEqual({});
  });

  it('only merges when every cell is done with its audio', async () => {
    setup(cells(['done', 'done', 'done']));
    await generateFile();
    expect(srv.requests).toHaveLength(0);
    expect(merges).toEqual(['wav']);
    expect(useGeneration.getState().fileGenProgress).toBeNull();
    expect(lockHeld()).toBe(false);
  });

  it('opens the voice error with the voiceless roles and generates nothing', async () => {
    setup(
      [
        { id: 'c1', text: TEXTS[0], status: 'idle', role: 'Bob' },
        { id: 'c2', text: TEXTS[1], status: 'idle' },
        { id: 'c3', text: TEXTS[2], status: 'idle', role: 'Bob' },
        { id: 'c4', text: TEXTS[0], status: 'idle', role: 'Alice' },
      ],
      { mode: 'script', roles: [{ name: 'auto-narrator' }, { name: 'Bob' }, { name: 'Alice', voiceKey: VOICE.key }] },
    );
    await generateFile();
    expect(useGeneration.getState().voiceError).toBe(
      'Cannot generate: roles without voice: Bob, Narrator. Please assign voices first.',
    );
    expect(srv.requests).toHaveLength(0);
    expect(merges).toEqual([]);
  });

  it.each<[string, boolean, string, string | null, number]>([
    ['a voice on its way: waits for it and speaks every cell', true, VOICE.key, null, 3],
    ['no voice at all', false, '', 'Cannot generate: roles without voice: Narrator. Please assign voices first.', 0],
    [
      'a catalogue voice the document did not get',
      false,
      VOICE.key,
      'Cannot generate: roles without voice: Narrator. Please assign voices first.',
      0,
    ],
  ])('a normal document without a voice, %s', async (_name, fills, key, voiceError, spoken) => {
    setup(cells(['idle', 'idle', 'idle']).map((c) => ({ ...c, voiceParams: undefined })));
    // The back end's lookup answers once the voice import has run, which
    // gave the document its default voice (or found none to give).
    bridge.answers.GetDefaultVoiceKey = async () => {
      await flush();
      if (fills)
        disk = disk.map((c) => ({ ...c, voiceParams: { voiceKey: VOICE.key, speed: 1, pitch: 1, volume: 1 } }));
      return key;
    };
    host.reloadFile = async () => {
      host.list = disk.map((c) => ({ ...c }));
    };
    await generateFile();
    expect(useGeneration.getState().voiceError).toBe(voiceError);
    expect(srv.requests.map((r) => r.voice_key)).toEqual(Array(spoken).fill(VOICE.key));
    expect(merges).toEqual(spoken ? ['wav'] : []);
    expect(lockHeld()).toBe(false);
  });

  it("speaks a line added to a script whose narrator has a name with the narrator's voice", async () => {
    const { play } = namedNarratorScripts();
    setup(play.chunk.cells, play.open);
    await generateFile();
    expect(useGeneration.getState().voiceError).toBeNull();
    expect(srv.requests.map((r) => r.voice_key)).toEqual([VOICE.key, VOICE.key, VOICE.key]);
    // The narrator, Alice, then the added line in the narrator's speed.
    expect(saved.map((x) => [x.id, x.speed])).toEqual([
      ['dialogue1_0', 1.5],
      ['dialogue1_1', 1],
      ['1700000000000', 1.5],
    ]);
    expect(merges).toEqual(['wav']);
  });

  // A cue keeps its stage direction in its text; script mode speaks what follows it, normal mode all of it.
  it.each<[string, string[], number]>([
    [
      'script',
      ['Ten minutes ago, he said to the others.', 'The third paragraph ends the story of the harbour town.'],
      2,
    ],
    [
      'normal',
      [
        '(looks at the clock) Ten minutes ago, he said to the others.',
        '(Pause.)',
        '(Nods.) The third paragraph ends the story of the harbour town.',
      ],
      3,
    ],
  ])('in %s mode speaks the cues as %j', async (mode, spoken, savedCount) => {
    const list: Cell[] = [
      '(looks at the clock) Ten minutes ago, he said to the others.',
      '(Pause.)',
      '(Nods.) The third paragraph ends the story of the harbour town.',
    ].map((text, i) => ({
      id: `c${i + 1}`,
      text,
      status: 'idle',
      role: 'JONAS',
      voiceParams: { voiceKey: VOICE.key, speed: 1, pitch: 1, volume: 1 },
    }));
    setup(list, { mode, roles: [{ name: 'JONAS', voiceKey: VOICE.key, speed: 1, pitch: 1, volume: 1 }] });
    await generateFile();
    expect(srv.requests.map((r) => r.text)).toEqual(spoken);
    expect(saved).toHaveLength(savedCount);
    // The direction-only cue is no failure: it is left out, and kept.
    expect(useGeneration.getState().cellErrors).toEqual({});
    expect(host.list.map((c) => c.text)).toEqual(list.map((c) => c.text));
  });

  it('names a voiceless named narrator once for its own lines and the added ones', async () => {
    const { play } = namedNarratorScripts();
    const roles = play.open.roles!.map((r) => (r.name === 'Erzähler' ? { name: r.name } : r));
    setup(play.chunk.cells, { ...play.open, roles });
    await generateFile();
    expect(useGeneration.getState().voiceError).toBe(
      'Cannot generate: roles without voice: Erzähler. Please assign voices first.',
    );
    expect(srv.requests).toHaveLength(0);
  });

  it('warns once per engine and fails every cell on a stopped engine', async () => {
    setup(cells(['done', 'idle', 'idle']));
    useController.setState({ engines: { qwen3: 'ok' } });
    await generateFile();
    expect(vi.mocked(toast.warning).mock.calls.map((c) => String(c[0]))).toEqual([
      'Cannot generate speech: system engine is not running.',
      'The merged audio leaves out 2 cells that could not be generated.',
    ]);
    expect(host.list.map((c) => c.status)).toEqual(['done', 'error', 'error']);
    expect(srv.requests).toHaveLength(0);
  });

  // Skipped, the notice says the voice cannot speak the text; spoken all the same, it says so.
  it.each([
    [
      true,
      ['done', 'error', 'error', 'done'],
      'English voice "English" does not support "French" text. Switch to another voice.',
    ],
    [
      false,
      ['done', 'done', 'done', 'done'],
      'The text looks like French, which "English" may not speak well. The language check is off, so it is spoken anyway.',
    ],
  ])(
    'with skipping %s, cells in a language the voice cannot speak are reported for the run and by the merge',
    async (skip, statuses, mismatch) => {
      const french =
        'Le petit garçon regarde les bateaux de pêche qui quittent lentement le vieux port sous la pluie fine du matin, pendant que sa mère prépare le café.';
      const list = cells(['idle', 'idle', 'idle', 'idle']);
      list[1].text = french;
      list[2].text = `${french} Ensuite, il rentre à la maison.`;
      setup(list);
      useSettings.setState({ settings: { ...defaultSettings(), audioFormat: 'wav', skipUnsupportedLang: skip } });
      await generateFile();
      expect(host.list.map((c) => c.status)).toEqual(statuses);
      const warnings = vi.mocked(toast.warning).mock.calls.map((c) => String(c[0]));
      expect(warnings.filter((w) => w === mismatch)).toHaveLength(1);
      expect(merges).toEqual(['wav']);
      const leftOut = 'The merged audio leaves out 2 cells that could not be generated.';
      expect(warnings.includes(leftOut)).toBe(skip);
    },
  );

  it('lets the running cell finish after a cancel and merges nothing', async () => {
    setup(cells(['idle', 'idle', 'idle']));
    srv.script = (ws) => {
      cancelFileGeneration();
      speak(ws, {});
    };
    await generateFile();
    expect(saved.map((s) => s.id)).toEqual(['c1']);
    expect(merges).toEqual([]);
    expect(useGeneration.getState()).toMatchObject({ fileGenProgress: null, fileGenCancelling: false });
  });

  it('waits for the lost speech server to come back and speaks the same cell again', async () => {
    setup(cells(['idle', 'idle']));
    let drops = 1;
    srv.script = (ws, req) => {
      if (drops > 0 && req.text === TEXTS[1]) {
        drops--;
        // The server restarts while the generation waits for it.
        void serverWaitBegins().then(() => {
          expect(host.list[1].status).toBe('idle');
          setStatus('starting');
          setStatus('ready', { system: 'ok' });
        });
        ws.terminate();
        return;
      }
      speak(ws, req);
    };
    await generateFile();
    expect(srv.requests.map((r) => r.text)).toEqual([TEXTS[0], TEXTS[1], TEXTS[1]]);
    expect(host.list.map((c) => c.status)).toEqual(['done', 'done']);
    expect(useGeneration.getState().cellErrors).toEqual({});
    expect(merges).toEqual(['wav']);
  });

  it('counts a cell whose stream a ready server breaks after some audio as failed, without waiting or retrying', async () => {
    setup(cells(['idle', 'idle']));
    srv.script = (ws, req) => {
      if (req.text !== TEXTS[0]) return speak(ws, req);
      ws.send(pcm(240));
      ws.send(JSON.stringify({ event: 'progress', pct: 40 }), () => ws.terminate());
    };
    await generateFile();
    expect(srv.requests.map((r) => r.text)).toEqual([TEXTS[0], TEXTS[1]]);
    expect(saved.map((x) => x.id)).toEqual(['c2']);
    expect(host.list.map((c) => c.status)).toEqual(['error', 'done']);
    expect(useGeneration.getState().cellErrors).toEqual({ c1: ERR_STREAM_BROKEN });
    expect(toast.warning).toHaveBeenCalledWith('The merged audio leaves out 1 cell that could not be generated.');
  });

  it('speaks again the cells whose audio went missing after the document was loaded', async () => {
    setup(cells(['done', 'done', 'done']));
    // Behind the editor's back: one file deleted, one emptied (the back end no longer finds either readable).
    readable.delete('c1');
    readable.delete('c3');
    await generateFile();
    expect(srv.requests.map((r) => r.text)).toEqual([TEXTS[0], TEXTS[2]]);
    expect(saved.map((x) => x.id)).toEqual(['c1', 'c3']);
    expect(merges).toEqual(['wav']);
    expect(toast.warning).not.toHaveBeenCalled();
  });

  const breakAfterAudio: Script = (ws) => {
    ws.send(pcm(240));
    ws.send(JSON.stringify({ event: 'progress', pct: 40 }), () => ws.terminate());
  };
  it.each<[string, boolean, () => void, string | null]>([
    [
      'a cell that failed but kept its earlier audio is not counted',
      true,
      () => {},
      'The merged audio leaves out 1 cell that could not be generated.',
    ],
    [
      'a cell whose audio went missing and could not be spoken again is counted',
      false,
      () => readable.delete('c1'),
      'The merged audio leaves out 2 cells that could not be generated.',
    ],
  ])('the merge warning counts the cells left out: %s', async (_n, all, before, warning) => {
    // c1 has audio and its new stream breaks; c2 is new and its stream breaks too; c3 speaks.
    setup(cells(['done', 'idle', 'idle']));
    host.urls.c1 = 'http://r/old';
    before();
    srv.script = (ws, req) => (req.text === TEXTS[2] ? speak(ws, req) : breakAfterAudio(ws, req));
    await generateFile(all);
    expect(saved.map((x) => x.id)).toEqual(['c3']);
    expect(vi.mocked(toast.warning).mock.calls.map((c) => String(c[0]))).toEqual([warning]);
    // The cell that broke keeps its earlier audio where the editor plays it.
    expect(host.urls.c1).toBe('http://r/old');
    expect(host.audioExists('c1')).toBe(true);
  });

  // A table cleans to nothing: it needs no voice, is not spoken and is no failure.
  const TABLE = '| City | Population |\n| --- | --- |\n| Oslo | 700,000 |';
  // A document of nothing but a table has nothing to speak, and says so.
  const NOTHING = 'This document has nothing to speak: its paragraphs hold only tables or symbols.';
  it.each<[string, string[], string[]]>([
    ['a table between paragraphs', ['idle', 'table', 'idle'], []],
    ['a document of one table', ['table'], [NOTHING]],
  ])('skips the table cell of %s', async (_n, kinds, notices) => {
    const list = cells(kinds).map((c, i) =>
      kinds[i] === 'table' ? { id: c.id, text: TABLE, status: 'idle' as const } : c,
    );
    setup(list);
    await generateFile(true);
    expect(srv.requests.map((r) => r.text)).not.toContain(TABLE);
    expect(saved).toHaveLength(kinds.length - 1);
    expect(useGeneration.getState().voiceError).toBeNull();
    expect(useGeneration.getState().cellErrors).toEqual({});
    expect(toast.warning).not.toHaveBeenCalled();
    expect(toast.error).not.toHaveBeenCalled();
    expect(vi.mocked(toast.info).mock.calls.map((c) => c[0])).toEqual(notices);
  });

  it('skips a cell the speech server finds nothing to speak in, leaving it as it was', async () => {
    setup(cells(['idle', 'idle']));
    srv.script = (ws, req) => {
      if (req.text === TEXTS[0]) ws.send(JSON.stringify({ error: 'Empty text' }));
      else speak(ws, req);
    };
    await generateFile();
    expect(saved.map((x) => x.id)).toEqual(['c2']);
    expect(host.list.map((c) => c.status)).toEqual(['idle', 'done']);
    expect(useGeneration.getState().cellErrors).toEqual({});
  });

  // The speech server dies while cell 2 streams; the program notices ("stopped")
  // and restarts it. Cell 2 waits for "ready" and is spoken again, whether the
  // server went before or after its first audio.
  it.each<[string, Script, string[]]>([
    [
      'a kill after some audio',
      (ws) => {
        ws.send(pcm(240));
        ws.send(JSON.stringify({ event: 'progress', pct: 40 }), () => {
          ws.terminate();
          handleStatusEvent({ status: 'stopped' });
        });
      },
      [TEXTS[0], TEXTS[1], TEXTS[1], TEXTS[2], TEXTS[0]],
    ],
    [
      'a stall after some audio',
      (ws) => {
        ws.send(pcm(240), () => {
          // The server hangs; the program stops it, and only then does its socket go.
          handleStatusEvent({ status: 'stopped' });
          ws.terminate();
        });
      },
      [TEXTS[0], TEXTS[1], TEXTS[1], TEXTS[2], TEXTS[0]],
    ],
    [
      'a kill after some audio, the server ready again before the page reads the end of the stream',
      (ws) => {
        ws.send(pcm(240), () => {
          handleStatusEvent({ status: 'error' });
          handleStatusEvent({ status: 'ready', engines: { system: 'ok' } });
          ws.terminate();
        });
      },
      [TEXTS[0], TEXTS[1], TEXTS[1], TEXTS[2], TEXTS[0]],
    ],
    [
      'a kill before any audio',
      (ws) => {
        handleStatusEvent({ status: 'stopped' });
        ws.terminate();
      },
      [TEXTS[0], TEXTS[1], TEXTS[1], TEXTS[2], TEXTS[0]],
    ],
  ])('waits for a restarted server after %s and speaks the same cell again', async (_n, crash, spoken) => {
    setup(cells(['idle', 'idle', 'idle', 'idle']));
    let crashes = 1;
    srv.script = (ws, req) => {
      if (crashes > 0 && req.text === TEXTS[1]) {
        crashes--;
        void serverWaitBegins().then(() => {
          setStatus('starting');
          setStatus('ready', { system: 'ok' });
        });
        return crash(ws, req);
      }
      speak(ws, req);
    };
    await generateFile();
    expect(srv.requests.map((r) => r.text)).toEqual(spoken);
    expect(host.list.map((c) => c.status)).toEqual(['done', 'done', 'done', 'done']);
    expect(useGeneration.getState().cellErrors).toEqual({});
    expect(vi.mocked(toast.warning)).not.toHaveBeenCalled();
    expect(merges).toEqual(['wav']);
  });

  // The page heard the crash, restarted the server and heard it ready before it
  // read the end of the broken stream: no later status change comes to wait for.
  it('speaks the cell again at once when the restarted server was ready before the broken stream ended', async () => {
    setup(cells(['idle', 'idle', 'idle']));
    bridge.answers.RestartTTSServer = null;
    let crashes = 1;
    srv.script = (ws, req) => {
      if (crashes > 0 && req.text === TEXTS[1]) {
        crashes--;
        ws.send(pcm(240), () => {
          handleStatusEvent({ status: 'error' });
          handleStatusEvent({ status: 'ready', engines: { system: 'ok' } });
          ws.terminate();
        });
        return;
      }
      speak(ws, req);
    };
    await generateFile(false, { readyTimeoutMs: 1000 });
    expect(srv.requests.map((r) => r.text)).toEqual([TEXTS[0], TEXTS[1], TEXTS[1], TEXTS[2]]);
    expect(host.list.map((c) => c.status)).toEqual(['done', 'done', 'done']);
    expect(useGeneration.getState().cellErrors).toEqual({});
  });

  it('fails the remaining cells as offline when the stopped server gives up restarting', async () => {
    setup(cells(['idle', 'idle', 'idle']));
    srv.script = (ws, req) => {
      speak(ws, req);
      handleStatusEvent({ status: 'stopped' });
    };
    void serverWaitBegins().then(() => useController.setState({ ttsCrashLimitExceeded: true }));
    await generateFile();
    expect(saved.map((x) => x.id)).toEqual(['c1']);
    expect(host.list.map((c) => c.status)).toEqual(['done', 'error', 'error']);
    expect(useGeneration.getState().cellErrors).toEqual({ c2: 'TTS offline', c3: 'TTS offline' });
    expect(merges).toEqual(['wav']);
  });

  it('shows a failed merge instead of passing over it', async () => {
    setup(cells(['idle']));
    bridge.answers.MergeFileAudio = new Error('failed to save merged audio: disk full');
    await generateFile();
    expect(toast.error).toHaveBeenCalledWith(
      "Couldn't merge the document's audio: failed to save merged audio: disk full",
    );
  });

  it('drops everything quietly when the project changes meanwhile', async () => {
    setup(cells(['idle', 'idle']));
    srv.script = (ws) => {
      useProject.getState().setProject({ path: `/tmp/other-${Math.random()}`, name: 'other' } as ProjectInfo);
      speak(ws, {});
    };
    await generateFile();
    await flush();
    expect(saved).toEqual([]);
    expect(merges).toEqual([]);
    expect(lockHeld()).toBe(false);
  });
});
