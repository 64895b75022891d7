import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import { handleStatusEvent, setStatus, useController } from '../shared/controller';
import { lockChannel, lockHeld, takeLock } from '../shared/generationLock';
import { defaultSettings, useSettings } from '../settings/settings';
import { FakeBridge } from '../testing/fakeBridge';
import type { Cell, FileData } from '../bridge/types';
import {
  cancelQueued,
  cancelTask,
  startTask,
  taskResult,
  useTaskEngine,
  type DocState,
  type TaskOptions,
} from './taskEngine';
import { seedEndpoint, seedManifest } from '../testing/seeds';
import { loopbackSpeechServer, pcm, speak, type Script } from '../testing/loopbackSpeechServer';
import { serverWaitBegins } from '../testing/serverWait';
import { loadLocale } from '../i18n/locales';
import { noteRenamed } from './renames';

const srv = loopbackSpeechServer();

const KEY = 'system:en_US:English';
const VOICE = { key: KEY, name: 'English', engine: 'system', lang: 'en' };
const WORDS = ['first', 'second', 'third', 'fourth'];
const TEXT = (doc: string, i: number) =>
  `The ${WORDS[i]} paragraph of the story named ${doc.split('.')[0].toUpperCase()} speaks of the morning light over the quiet harbour town.`;

interface Doc {
  file: FileData;
  cells: Cell[];
  /** Audio files that exist, by "audioFile|format". */
  audio: Set<string>;
}

let docs: Record<string, Doc>;
/** Documents whose source file sits in the project folder (the project lists them even without a data file). */
let sources: Set<string>;
let bridge: FakeBridge;
let saved: string[];
let merges: string[];
let cleaned: string[];
let tracked: unknown[][];

function doc(name: string, n: number, opts: { voice?: boolean; done?: number; mode?: string } = {}): Doc {
  const voice = opts.voice ?? true;
  const cells: Cell[] = [];
  for (let i = 0; i < n; i++) {
    const done = i < (opts.done ?? 0);
    cells.push({
      id: `${name}-${i}`,
      text: TEXT(name, i),
      status: done ? 'done' : 'idle',
      ...(voice ? { voiceParams: { voiceKey: KEY } } : {}),
      ...(done ? { audioFile: `${name}/${i}` } : {}),
    });
  }
  const audio = new Set(cells.filter((c) => c.audioFile).map((c) => `${c.audioFile}|mp3`));
  return { file: { fileName: name, mode: opts.mode ?? 'normal' }, cells, audio };
}

const MP3: TaskOptions = { audioFormat: 'mp3', skipGenerated: true, discardPartial: false };

/** The back end's failure to read the data file of a deleted document. */
const noDataFile = (name: string) =>
  new Error(`open /home/u/p/.dravik_tts/files/${name}.json: No such file or directory`);

/**
 * MergeFileAudio as the back end answers it, as the merge reads the document
 * now: the done cells whose audio file is there are joined in order (nothing
 * to merge without any); with `report` the answer names them.
 */
function backEndMerge(f: unknown, fmt: unknown, report?: unknown) {
  const name = String(f);
  const d = docs[name];
  if (!d) return noDataFile(name);
  const joined = d.cells
    .filter((c) => c.status === 'done' && c.audioFile && [...d.audio].some((a) => a.startsWith(`${c.audioFile}|`)))
    .map((c) => ({ id: c.id, audioFile: c.audioFile! }));
  if (joined.length === 0) return new Error('no audio to merge');
  const path = `${name}/${name}.${String(fmt)}`;
  return report === true ? { path, joined } : path;
}

async function run(files: string[], opts: TaskOptions = MP3) {
  const r = startTask(files, opts, { readyTimeoutMs: 2000 });
  expect(r).not.toBeNull();
  return r!.done;
}

// What the back end says of the speech server (it sees a killed server before the page does).
let backEndStatus = 'ready';

const statuses = () =>
  Object.fromEntries(Object.entries(useTaskEngine.getState().fileGenStates).map(([k, v]) => [k, v.status]));

beforeEach(async () => {
  srv.received = [];
  srv.script = speak;
  saved = [];
  merges = [];
  cleaned = [];
  tracked = [];
  docs = {};
  sources = new Set();
  backEndStatus = 'ready';
  await seedEndpoint(srv.url, 'tok');
  await seedManifest({ models: { 'qwen3-tts-0.6b': { languages: ['en'] } } });
  useSettings.setState({ settings: { ...defaultSettings(), audioFormat: 'mp3' } });
  useController.setState({ status: 'ready', engines: { system: 'ok' }, kokoroDicts: {}, ttsCrashLimitExceeded: false });
  useTaskEngine.setState({ fileGenStates: {}, taskRunning: false, cancelling: false });
  bridge = new FakeBridge({
    // As the back end: a document without a data file whose source is in the project folder is imported anew.
    OpenFile: (f: unknown) => {
      const name = String(f);
      if (!docs[name] && sources.has(name)) docs[name] = doc(name, 5, { voice: false });
      return docs[name]?.file ?? new Error(`source file not found: /home/u/p/${name}`);
    },
    ReadFile: (f: unknown) => docs[String(f)]?.file ?? new Error(`document not found: ${String(f)}`),
    ListFiles: () => [...new Set([...Object.keys(docs), ...sources])].map((name) => ({ name })),
    GetFileChunk: (f: unknown, offset: unknown, limit: unknown) => {
      const d = docs[String(f)];
      if (!d) return noDataFile(String(f));
      const o = Number(offset);
      const page = d.cells.slice(o, o + Number(limit)).map((c) => ({ ...c }));
      // As the back end: whether each cell's audio file is there, for cells with audio.
      const audioExists: Record<string, boolean> = {};
      for (const c of page)
        if (c.audioFile && (c.status === 'done' || c.status === 'stale'))
          audioExists[c.id] = [...d.audio].some((a) => a.startsWith(`${c.audioFile}|`));
      return {
        cells: page,
        total: d.cells.length,
        hasMore: o + page.length < d.cells.length,
        offset: o,
        limit: 100,
        audioExists,
      };
    },
    CheckAudioFileExists: (a: unknown, fmt: unknown) => {
      const name = String(a).split('/')[0];
      return docs[name].audio.has(`${String(a)}|${String(fmt)}`);
    },
    GetVoiceDetail: (k: unknown) => (k === KEY ? VOICE : null),
    SaveRawAudio: (f: unknown, id: unknown, _b64: unknown, fmt: unknown) => {
      saved.push(`${String(f)}:${String(id)}:${String(fmt)}`);
      // As the back end: the cell is stored done with its file of the format.
      const d = docs[String(f)];
      const cell = d?.cells.find((c) => c.id === id);
      if (cell) {
        Object.assign(cell, { status: 'done', audioFile: `${String(f)}/${String(id)}.${String(fmt)}` });
        d.audio.add(`${cell.audioFile}|${String(fmt)}`);
      }
      return { cell: cell ?? { id, text: '', status: 'done' }, audioUrl: '', audioExists: true };
    },
    GetFullAudioInfo: { url: '', exists: false },
    MergeFileAudio: (f: unknown, fmt: unknown, report?: unknown) => {
      const answer = backEndMerge(f, fmt, report);
      if (!(answer instanceof Error)) merges.push(`${String(f)}:${String(fmt)}`);
      return answer;
    },
    CleanCellAudio: (f: unknown, fmt: unknown) => {
      cleaned.push(`${String(f)}:${String(fmt)}`);
      // As the back end: the document's cell files of the format are gone.
      const d = docs[String(f)];
      for (const a of [...(d?.audio ?? [])]) if (a.endsWith(`|${String(fmt)}`)) d.audio.delete(a);
    },
    GetTTSToken: 'tok',
    GetTTSServerStatus: () => ({ status: backEndStatus }),
    TrackTTSGeneration: null,
    TrackTaskTTSStart: (...a: unknown[]) => void tracked.push(['start', ...a]),
    TrackTaskTTSComplete: (...a: unknown[]) => void tracked.push(['complete', ...a]),
  });
  setBridge(bridge);
  for (const k of ['info', 'warning', 'error'] as const) vi.spyOn(toast, k).mockImplementation(() => 0);
  for (const k of ['log', 'warn', 'error'] as const) vi.spyOn(console, k).mockImplementation(() => {});
});

afterEach(() => {
  setBridge(null);
  vi.restoreAllMocks();
});

describe('task state rules', () => {
  it.each([
    [false, 0, 'success'],
    [false, 1, 'partial'],
    [true, 0, 'cancelled'],
    [true, 3, 'cancelled'],
  ] as const)('cancelled=%s with %i failures is %s', (cancelled, failed, want) => {
    expect(taskResult(cancelled, failed)).toBe(want);
  });

  it('a cancel turns only the queued documents into cancelled ones', () => {
    const before: Record<string, DocState> = {
      a: { status: 'success', skipped: 1 },
      b: { status: 'generating', progress: { current: 1, total: 4 } },
      c: { status: 'queued' },
      d: { status: 'failed', error: 'x' },
    };
    expect(cancelQueued(before)).toEqual({ ...before, c: { status: 'cancelled' } });
  });
});

describe('batch task', () => {
  it('speaks every document in order, merges each, and reports the task', async () => {
    docs = { 'a.txt': doc('a.txt', 2), 'b.txt': doc('b.txt', 1, { mode: 'script' }) };
    docs['b.txt'].file.roles = [{ name: 'auto-narrator', voiceKey: KEY }];
    docs['b.txt'].cells[0].voiceParams = null;
    const holders: (string | null)[] = [];
    srv.script = (ws, req) => {
      holders.push(lockChannel());
      speak(ws, req);
    };
    const summary = await run(['a.txt', 'b.txt']);
    expect(holders).toEqual(['task', 'task', 'task']);
    expect(summary).toEqual({ result: 'success', documents: 2, succeeded: 2, failed: 0 });
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'a.txt:a.txt-1:mp3', 'b.txt:b.txt-0:mp3']);
    expect(merges).toEqual(['a.txt:mp3', 'b.txt:mp3']);
    expect(statuses()).toEqual({ 'a.txt': 'success', 'b.txt': 'success' });
    expect(tracked[0]).toEqual(['start', 'batch', 2]);
    expect(tracked[1].slice(0, 7)).toEqual(['complete', 'batch', 'success', '', 2, 2, 0]);
    expect(lockHeld()).toBe(false);
    expect(useTaskEngine.getState().taskRunning).toBe(false);
  });

  it('only merges a document whose cells all have audio in the format, and regenerates them for another format', async () => {
    docs = { 'a.txt': doc('a.txt', 2, { done: 2 }) };
    await run(['a.txt']);
    expect(srv.requests).toHaveLength(0);
    expect(merges).toEqual(['a.txt:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 0 });

    merges = [];
    await run(['a.txt'], { ...MP3, audioFormat: 'wav' });
    expect(saved).toEqual(['a.txt:a.txt-0:wav', 'a.txt:a.txt-1:wav']);
    expect(merges).toEqual(['a.txt:wav']);
  });

  it('saves M4A cells and merges them into an M4B book', async () => {
    docs = { 'a.txt': doc('a.txt', 1) };
    await run(['a.txt'], { ...MP3, audioFormat: 'm4a' });
    expect(saved).toEqual(['a.txt:a.txt-0:m4a']);
    expect(merges).toEqual(['a.txt:m4b']);
  });

  it('fails a document with voiceless cells before speaking anything, and goes on', async () => {
    docs = { 'a.txt': doc('a.txt', 3, { voice: false }), 'b.txt': doc('b.txt', 1) };
    const summary = await run(['a.txt', 'b.txt']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'Missing voices for 3 cells',
    });
    expect(saved).toEqual(['b.txt:b.txt-0:mp3']);
    expect(summary).toMatchObject({ result: 'partial', succeeded: 1, failed: 1 });
  });

  it('counts cells without audio: the document fails and the task is partial', async () => {
    docs = { 'a.txt': doc('a.txt', 3) };
    srv.script = (ws, req) => {
      if (req.text === TEXT('a.txt', 1)) ws.send(JSON.stringify({ event: 'done' }));
      else if (req.text === TEXT('a.txt', 2)) ws.send(JSON.stringify({ error: 'engine exploded' }));
      else speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toMatchObject({
      status: 'failed',
      // Each paragraph without audio is named, with why.
      error: 'No audio for #2: Failed to generate audio. No audio for #3: engine exploded.',
    });
    // The cells that did speak are still merged, as a single-document run would.
    expect(merges).toEqual(['a.txt:mp3']);
    expect(summary.result).toBe('partial');
  });

  it.each([true, false])(
    'with discardPartial %s, a failed merge fails its document and keeps the paragraph audio',
    async (discardPartial) => {
      docs = { 'a.txt': doc('a.txt', 1), 'b.txt': doc('b.txt', 1) };
      bridge.answers.MergeFileAudio = (f: unknown, fmt: unknown, report?: unknown) => {
        if (f === 'a.txt') return new Error('failed to save merged audio: No space left on device');
        merges.push(String(f));
        return backEndMerge(f, fmt, report);
      };
      const summary = await run(['a.txt', 'b.txt'], { ...MP3, discardPartial });
      expect(cleaned).toEqual(discardPartial ? ['b.txt:mp3'] : []);
      expect(useTaskEngine.getState().fileGenStates).toEqual({
        'a.txt': {
          status: 'failed',
          error: "Couldn't merge the document's audio: failed to save merged audio: No space left on device",
          skipped: 0,
        },
        'b.txt': { status: 'success', skipped: 0 },
      });
      expect(summary).toMatchObject({ result: 'partial', succeeded: 1, failed: 1 });
    },
  );

  // A table cleans to nothing: it is left out without a voice and without counting as a failed cell;
  // a document of nothing but a table has spoken nothing, and says so.
  const TABLE = '| City | Population |\n| --- | --- |\n| Oslo | 700,000 |';
  const NOTHING = 'This document has nothing to speak: its paragraphs hold only tables or symbols.';
  it.each<[string, number, DocState]>([
    ['a document of one table', 0, { status: 'failed', error: NOTHING, skipped: 1 }],
    ['a table between paragraphs', 2, { status: 'success', skipped: 1 }],
  ])('skips the table cell of %s', async (_name, prose, want) => {
    const d = doc('a.txt', prose + 1);
    const table = prose === 0 ? 0 : 1;
    d.cells[table] = { id: 'a.txt-table', text: TABLE, status: 'idle' };
    docs = { 'a.txt': d };
    const summary = await run(['a.txt']);
    expect(srv.requests.map((r) => r.text)).not.toContain(TABLE);
    expect(saved).toHaveLength(prose);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual(want);
    expect(merges).toEqual(prose === 0 ? [] : ['a.txt:mp3']);
    expect(summary).toMatchObject(prose === 0 ? { result: 'partial', failed: 1 } : { result: 'success', failed: 0 });
  });

  // With "Skip unsupported languages" on, cells in a language the voice cannot speak are left out.
  const GERMAN =
    'Der kleine Junge schaut den Fischerbooten nach, die im feinen Morgenregen langsam den alten Hafen verlassen, während seine Mutter den Kaffee kocht.';
  const NO_LANGUAGE =
    "None of its paragraphs is in a language its voice speaks. Choose a voice for the text's language.";
  it.each<[string, number, number, DocState, string[]]>([
    [
      'every paragraph in another language: the document fails with what to change',
      2,
      0,
      { status: 'failed', error: NO_LANGUAGE, skipped: 2 },
      [],
    ],
    [
      'one paragraph of two in another language: done, one skipped',
      2,
      1,
      { status: 'success', skipped: 1 },
      ['a.txt:mp3'],
    ],
    [
      'every new paragraph in another language beside audio made before: done, merged, skipped',
      3,
      1,
      { status: 'success', skipped: 2 },
      ['a.txt:mp3'],
    ],
  ])('%s', async (name, n, english, want, wantMerges) => {
    const d = doc('a.txt', n, { done: name.includes('made before') ? 1 : 0 });
    for (let i = english; i < n; i++) d.cells[i] = { ...d.cells[i], text: `${GERMAN} (${i})` };
    docs = { 'a.txt': d };
    useSettings.setState({ settings: { ...defaultSettings(), audioFormat: 'mp3', skipUnsupportedLang: true } });
    const summary = await run(['a.txt']);
    expect(srv.requests.map((r) => r.text).filter((t) => String(t).startsWith(GERMAN))).toEqual([]);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual(want);
    expect(merges).toEqual(wantMerges);
    expect(summary.failed).toBe(want.status === 'failed' ? 1 : 0);
  });

  it.each([
    ['en', 'Skipped #2: nothing to speak (only a table or symbols). Skipped #4: not in a language its voice speaks.'],
    [
      'de',
      'Übersprungen #2: nichts vorzulesen (nur eine Tabelle oder Zeichen). Übersprungen #4: nicht in einer Sprache, die seine Stimme spricht.',
    ],
  ])('a document spoken in part names its skipped paragraphs and why (%s)', async (language, note) => {
    await loadLocale(language);
    const d = doc('a.txt', 4);
    d.cells[1] = { id: 'a.txt-table', text: TABLE, status: 'idle' };
    d.cells[3] = { ...d.cells[3], text: GERMAN };
    docs = { 'a.txt': d };
    useSettings.setState({
      settings: { ...defaultSettings(), language, audioFormat: 'mp3', skipUnsupportedLang: true },
    });
    await run(['a.txt']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 2 });
    expect(useTaskEngine.getState().skipNotes['a.txt']).toBe(note);
  });

  it('skips a cell the speech server finds nothing to speak in', async () => {
    docs = { 'a.txt': doc('a.txt', 2) };
    srv.script = (ws, req) => {
      if (req.text === TEXT('a.txt', 0)) ws.send(JSON.stringify({ error: 'Empty text' }));
      else speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(saved).toEqual(['a.txt:a.txt-1:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 1 });
    expect(summary.result).toBe('success');
  });

  it('cancelled during the second document: its cell finishes, nothing more is spoken or merged', async () => {
    docs = { 'a.txt': doc('a.txt', 1), 'b.txt': doc('b.txt', 2), 'c.txt': doc('c.txt', 1) };
    srv.script = (ws, req) => {
      if (req.text === TEXT('b.txt', 0)) cancelTask();
      speak(ws, req);
    };
    const summary = await run(['a.txt', 'b.txt', 'c.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'b.txt:b.txt-0:mp3']);
    expect(merges).toEqual(['a.txt:mp3']);
    expect(statuses()).toEqual({ 'a.txt': 'success', 'b.txt': 'cancelled', 'c.txt': 'cancelled' });
    expect(summary).toEqual({ result: 'cancelled', documents: 3, succeeded: 1, failed: 2 });
    expect(tracked[1].slice(0, 7)).toEqual(['complete', 'batch', 'cancelled', '', 3, 1, 2]);
    expect(useTaskEngine.getState()).toMatchObject({ taskRunning: false, cancelling: false });
  });

  // The server dies while cell 2 streams, before the page's status learns of it.
  it.each<[string, Script]>([
    ['before any audio', (ws) => ws.terminate()],
    [
      'after some audio',
      (ws) => {
        ws.send(pcm(240));
        ws.send(JSON.stringify({ event: 'progress', pct: 40 }), () => {
          backEndStatus = 'starting';
          ws.terminate();
        });
      },
    ],
  ])('waits for a server lost %s and speaks the same cell again, once', async (_when, crash) => {
    docs = { 'a.txt': doc('a.txt', 2) };
    let drops = 1;
    srv.script = (ws, req) => {
      if (drops > 0 && req.text === TEXT('a.txt', 1)) {
        drops--;
        void serverWaitBegins().then(() => {
          backEndStatus = 'ready';
          setStatus('starting');
          setStatus('ready', { system: 'ok' });
        });
        return crash(ws, req);
      }
      speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(srv.requests.map((r) => r.text)).toEqual([TEXT('a.txt', 0), TEXT('a.txt', 1), TEXT('a.txt', 1)]);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'a.txt:a.txt-1:mp3']);
    expect(summary.result).toBe('success');
  });

  // The page heard the crash, restarted the server and heard it ready before it
  // read the end of the broken stream: no later status change comes to wait for.
  it('speaks the cell again at once when the restarted server was ready before the broken stream ended', async () => {
    docs = { 'a.txt': doc('a.txt', 2) };
    bridge.answers.RestartTTSServer = null;
    let drops = 1;
    srv.script = (ws, req) => {
      if (drops > 0 && req.text === TEXT('a.txt', 1)) {
        drops--;
        ws.send(pcm(240), () => {
          handleStatusEvent({ status: 'error' });
          handleStatusEvent({ status: 'ready', engines: { system: 'ok' } });
          ws.terminate();
        });
        return;
      }
      speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(srv.requests.map((r) => r.text)).toEqual([TEXT('a.txt', 0), TEXT('a.txt', 1), TEXT('a.txt', 1)]);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'a.txt:a.txt-1:mp3']);
    expect(summary.result).toBe('success');
  });

  it('waits for a server that went down between cells instead of leaving the rest out', async () => {
    docs = { 'a.txt': doc('a.txt', 3) };
    srv.script = (ws, req) => {
      speak(ws, req);
      if (req.text === TEXT('a.txt', 0)) {
        // The server stops after the first cell (no engines) and comes back a moment later.
        setStatus('offline', {});
        void serverWaitBegins().then(() => setStatus('ready', { system: 'ok' }));
      }
    };
    const summary = await run(['a.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'a.txt:a.txt-1:mp3', 'a.txt:a.txt-2:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 0 });
    expect(summary.result).toBe('success');
  });

  it('waits for a server lost during the voice look-up instead of leaving the cell out', async () => {
    docs = { 'a.txt': doc('a.txt', 2) };
    let lookups = 0;
    bridge.answers.GetVoiceDetail = (k: unknown) => {
      // The second cell's look-up: the server exits meanwhile (its engine map is emptied).
      if (++lookups === 2) {
        setStatus('offline', {});
        void serverWaitBegins().then(() => setStatus('ready', { system: 'ok' }));
      }
      return k === KEY ? VOICE : null;
    };
    const summary = await run(['a.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'a.txt:a.txt-1:mp3']);
    expect(toast.warning).not.toHaveBeenCalled();
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 0 });
    expect(summary.result).toBe('success');
  });

  it('a cancel ends the wait for a server that does not come back', async () => {
    docs = { 'a.txt': doc('a.txt', 1), 'b.txt': doc('b.txt', 1) };
    srv.script = (ws) => {
      void serverWaitBegins().then(cancelTask);
      ws.terminate();
    };
    const summary = await run(['a.txt', 'b.txt']);
    expect(saved).toEqual([]);
    expect(statuses()).toEqual({ 'a.txt': 'cancelled', 'b.txt': 'cancelled' });
    expect(summary.result).toBe('cancelled');
  });

  it.each<[string, Script]>([
    [
      'during a cell',
      (ws, req) => {
        if (req.text === TEXT('a.txt', 1)) ws.terminate();
        else speak(ws, req);
      },
    ],
    [
      'between cells',
      (ws, req) => {
        speak(ws, req);
        setStatus('offline', {});
      },
    ],
  ])('fails the cell of a speech server lost %s that gives up restarting', async (_when, script) => {
    docs = { 'a.txt': doc('a.txt', 2) };
    srv.script = script;
    void serverWaitBegins().then(() => useController.setState({ ttsCrashLimitExceeded: true }));
    const summary = await run(['a.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'No audio for #2: TTS offline.',
      skipped: 0,
    });
    expect(summary.result).toBe('partial');
  });

  it('counts a cell whose stream a ready server breaks after some audio as failed, without waiting or retrying', async () => {
    docs = { 'a.txt': doc('a.txt', 2) };
    srv.script = (ws, req) => {
      if (req.text !== TEXT('a.txt', 0)) return speak(ws, req);
      ws.send(pcm(240));
      ws.send(JSON.stringify({ event: 'progress', pct: 40 }), () => ws.terminate());
    };
    const summary = await run(['a.txt']);
    expect(srv.requests.map((r) => r.text)).toEqual([TEXT('a.txt', 0), TEXT('a.txt', 1)]);
    expect(saved).toEqual(['a.txt:a.txt-1:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'No audio for #1: The speech stream broke off before the end.',
      skipped: 0,
    });
    expect(summary.result).toBe('partial');
  });

  it('skips cells whose voice engine is not running, once warned; a document that spoke nothing fails with why', async () => {
    docs = { 'a.txt': doc('a.txt', 2) };
    useController.setState({ engines: { system: 'failed' } });
    await run(['a.txt']);
    expect(srv.requests).toHaveLength(0);
    expect(toast.warning).toHaveBeenCalledTimes(1);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'Cannot generate speech: system engine is not running.',
      skipped: 2,
    });
  });

  it('is refused while another long operation holds the lock', () => {
    const other = takeLock('preview')!;
    try {
      expect(startTask(['a.txt'], MP3)).toBeNull();
      expect(toast.info).toHaveBeenCalledWith('Please wait: preview audio generation is in progress.');
    } finally {
      other.release();
    }
  });
});

describe('a batch task while the document changes', () => {
  /**
   * SaveRawAudio as the back end answers it: a cell no longer in the document
   * is not found; one whose text or voice is not what was spoken is refused;
   * else it is stored done with a file of the task's format.
   */
  function backEndSave(rename?: { at: string; to: string }) {
    bridge.answers.SaveRawAudio = (f: unknown, id: unknown, _b64: unknown, fmt: unknown, ...rest: unknown[]) => {
      const name = String(f);
      if (rename && id === rename.at && name !== rename.to && docs[name]) {
        // Renamed by the user while this save was under way.
        docs[rename.to] = docs[name];
        docs[rename.to].file = { ...docs[name].file, fileName: rename.to };
        delete docs[name];
        noteRenamed(name, rename.to);
      }
      const d = docs[name];
      if (!d) return noDataFile(name);
      const cell = d.cells.find((c) => c.id === id);
      if (!cell) return new Error('cell not found');
      const spoken = rest[3] as { text: string; voiceKey: string };
      if (spoken.text !== cell.text) return new Error('cell changed since its audio was made: its text was edited');
      if (spoken.voiceKey !== cell.voiceParams?.voiceKey)
        return new Error('cell changed since its audio was made: its voice was changed');
      saved.push(`${name}:${String(id)}:${String(fmt)}`);
      Object.assign(cell, { status: 'done', audioFile: `${name}/${String(id)}.${String(fmt)}` });
      d.audio.add(`${cell.audioFile}|${String(fmt)}`);
      return { cell, audioUrl: '', audioExists: true };
    };
  }
  const stored = (name: string, id: string) => docs[name].cells.find((c) => c.id === id);

  it('speaks a paragraph edited after the task read it in its new wording, never marking the old speech done', async () => {
    docs = { 'a.txt': doc('a.txt', 3) };
    backEndSave();
    const edited = `${TEXT('a.txt', 2)} EDITED ninety five`;
    srv.script = (ws, req) => {
      // The editor saves the edit while the task speaks the first paragraph.
      if (req.text === TEXT('a.txt', 0)) docs['a.txt'].cells[2] = { ...docs['a.txt'].cells[2], text: edited };
      speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(srv.requests.map((r) => r.text)).toContain(edited);
    expect(stored('a.txt', 'a.txt-2')).toMatchObject({ text: edited, status: 'done' });
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 0 });
    expect(summary.result).toBe('success');
  });

  it('a voice changed during the task: the later cells are spoken in the new voice', async () => {
    const OTHER = 'system:en_GB:British';
    docs = { 'a.txt': doc('a.txt', 2) };
    backEndSave();
    bridge.answers.GetVoiceDetail = (k: unknown) => (k === KEY || k === OTHER ? { ...VOICE, key: String(k) } : null);
    srv.script = (ws, req) => {
      if (req.text === TEXT('a.txt', 0)) for (const c of docs['a.txt'].cells) c.voiceParams = { voiceKey: OTHER };
      speak(ws, req);
    };
    await run(['a.txt']);
    expect(srv.requests.map((r) => r.voice_key)).toContain(OTHER);
    expect(docs['a.txt'].cells.map((c) => c.status)).toEqual(['done', 'done']);
    expect(saved).toHaveLength(2);
  });

  it('a paragraph deleted while it is spoken is no failure', async () => {
    docs = { 'a.txt': doc('a.txt', 3) };
    backEndSave();
    srv.script = (ws, req) => {
      if (req.text === TEXT('a.txt', 1)) docs['a.txt'].cells.splice(1, 1);
      speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'a.txt:a.txt-2:mp3']);
    expect(merges).toEqual(['a.txt:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 0 });
    expect(summary.result).toBe('success');
  });

  it('follows a document renamed while the task speaks it', async () => {
    docs = { 'a.txt': doc('a.txt', 3) };
    backEndSave({ at: 'a.txt-1', to: 'renamed.txt' });
    const summary = await run(['a.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'renamed.txt:a.txt-1:mp3', 'renamed.txt:a.txt-2:mp3']);
    expect(merges).toEqual(['renamed.txt:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 0 });
    expect(summary.result).toBe('success');
  });

  it('follows each document when one takes the name another gave up during the task', async () => {
    docs = { 'a.txt': doc('a.txt', 2), 'b.txt': doc('b.txt', 2) };
    backEndSave();
    const move = (from: string, to: string) => {
      docs[to] = { ...docs[from], file: { ...docs[from].file, fileName: to } };
      delete docs[from];
      // Its notice, then the renaming page's answer.
      noteRenamed(from, to);
      noteRenamed(from, to);
    };
    srv.script = (ws, req) => {
      // While a.txt is spoken: a.txt becomes c.txt, then b.txt takes the name a.txt.
      if (req.text === TEXT('a.txt', 1) && docs['b.txt']) {
        move('a.txt', 'c.txt');
        move('b.txt', 'a.txt');
      }
      speak(ws, req);
    };
    const summary = await run(['a.txt', 'b.txt']);
    expect(saved).toEqual(['a.txt:a.txt-0:mp3', 'c.txt:a.txt-1:mp3', 'a.txt:b.txt-0:mp3', 'a.txt:b.txt-1:mp3']);
    expect(merges).toEqual(['c.txt:mp3', 'a.txt:mp3']);
    expect(docs['a.txt'].cells.map((c) => c.status)).toEqual(['done', 'done']);
    expect(useTaskEngine.getState().fileGenStates['b.txt']).toEqual({ status: 'success', skipped: 0 });
    expect(summary.result).toBe('success');
  });

  // A rename asked while the merge runs waits for it, and lands as the task reads the document
  // again: the read under the old name fails, the rename's notice having come first. The rename
  // moves the audio folder, so the links the merge answered point into the old one; a paragraph
  // typed into during the merge is the only one the book lacks.
  it.each([
    ['wav', false, { status: 'success', skipped: 0 }],
    ['m4a', false, { status: 'success', skipped: 0 }],
    [
      'm4a',
      true,
      {
        status: 'failed',
        error: 'The merged audio lacks #2: they changed while the task ran. Run the task again.',
        skipped: 0,
      },
    ],
  ] as const)('follows a document renamed during its %s merge (typed into: %s)', async (fmt, typed, row) => {
    docs = { 'R1.txt': doc('R1.txt', 3) };
    backEndSave();
    let merged = false;
    const merge = bridge.answers.MergeFileAudio as (...a: unknown[]) => unknown;
    bridge.answers.MergeFileAudio = (...a: unknown[]) => {
      merged = true;
      const answer = merge(...a);
      // As the back end: an edit saved while the merge ran turns the done cell stale.
      if (typed) Object.assign(docs['R1.txt'].cells[1], { text: `${TEXT('R1.txt', 1)} Typed.`, status: 'stale' });
      return answer;
    };
    const chunk = bridge.answers.GetFileChunk as (...a: unknown[]) => unknown;
    bridge.answers.GetFileChunk = (f: unknown, ...rest: unknown[]) => {
      if (merged && f === 'R1.txt' && docs['R1.txt']) {
        // As the back end: the folder moves, and every link and file with it.
        const moved = (a: string) => a.replace(/^R1\.txt\//, 'R2.txt/');
        const d = docs['R1.txt'];
        docs['R2.txt'] = {
          file: { ...d.file, fileName: 'R2.txt' },
          cells: d.cells.map((c) => (c.audioFile ? { ...c, audioFile: moved(c.audioFile) } : c)),
          audio: new Set([...d.audio].map(moved)),
        };
        delete docs['R1.txt'];
        noteRenamed('R1.txt', 'R2.txt', { from: 'R1.txt', to: 'R2.txt' });
        // The page's own rename answers after its notice, naming no folder.
        noteRenamed('R1.txt', 'R2.txt');
      }
      return chunk(f, ...rest);
    };
    const summary = await run(['R1.txt'], { ...MP3, audioFormat: fmt });
    expect(useTaskEngine.getState().fileGenStates['R1.txt']).toEqual(row);
    expect(summary.result).toBe(typed ? 'partial' : 'success');
    expect(merges).toEqual([`R1.txt:${fmt === 'm4a' ? 'm4b' : 'wav'}`]);
  });

  it('names a paragraph whose audio file the merge could not read, without merging again', async () => {
    docs = { 'a.txt': doc('a.txt', 3) };
    backEndSave();
    bridge.answers.MergeFileAudio = (f: unknown, fmt: unknown, report?: unknown) => {
      const answer = backEndMerge(f, fmt, report) as { path: string; joined: { id: string }[] };
      merges.push(`${String(f)}:${String(fmt)}`);
      // Its file is there, but it is no audio: the merge leaves it out.
      return { ...answer, joined: answer.joined.filter((c) => c.id !== 'a.txt-1') };
    };
    const summary = await run(['a.txt']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'The merged audio lacks #2: their audio files cannot be read as audio (damaged?). Generate them again.',
      skipped: 0,
    });
    expect(merges).toEqual(['a.txt:mp3']);
    expect(summary.result).toBe('partial');
  });

  const ADDED = 'A paragraph added while the task ran tells of the fishing boats that came home before the storm.';
  const voiced = (c: Partial<Cell>): Cell => ({
    id: '',
    text: '',
    status: 'idle',
    voiceParams: { voiceKey: KEY },
    ...c,
  });
  let held: Cell | undefined;
  it.each<[string, (cells: Cell[], spoken: string) => void]>([
    [
      'a paragraph edited after it was spoken',
      (cells, spoken) => {
        // As the back end: an edit turns a done cell stale.
        if (spoken === TEXT('a.txt', 3))
          Object.assign(cells[0], { text: `${TEXT('a.txt', 0)} Edited.`, status: 'stale' });
      },
    ],
    [
      'a paragraph inserted',
      (cells, spoken) => {
        if (spoken === TEXT('a.txt', 3)) cells.splice(2, 0, voiced({ id: 'added', text: ADDED, status: 'stale' }));
      },
    ],
    [
      'a paragraph deleted before its turn and brought back',
      (cells, spoken) => {
        if (spoken === TEXT('a.txt', 1)) held = cells.splice(2, 1)[0];
        if (spoken === TEXT('a.txt', 3) && held) cells.splice(2, 0, held);
      },
    ],
  ])('%s during the run is spoken before the merge', async (_name, change) => {
    held = undefined;
    docs = { 'a.txt': doc('a.txt', 4) };
    backEndSave();
    srv.script = (ws, req) => {
      change(docs['a.txt'].cells, String(req.text));
      speak(ws, req);
    };
    const summary = await run(['a.txt']);
    const cells = docs['a.txt'].cells;
    expect(srv.requests.map((r) => r.text)).toEqual(expect.arrayContaining(cells.map((c) => c.text)));
    expect(cells.map((c) => c.status)).toEqual(cells.map(() => 'done'));
    expect(merges).toEqual(['a.txt:mp3']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({ status: 'success', skipped: 0 });
    expect(summary.result).toBe('success');
  });

  it('a paragraph edited during the merge is named on the row: the merged audio lacks it', async () => {
    docs = { 'a.txt': doc('a.txt', 2) };
    backEndSave();
    bridge.answers.MergeFileAudio = (f: unknown, fmt: unknown, report?: unknown) => {
      // The merge has read the document when the edit lands.
      const answer = backEndMerge(f, fmt, report);
      merges.push(`${String(f)}:${String(fmt)}`);
      Object.assign(docs['a.txt'].cells[1], { text: `${TEXT('a.txt', 1)} Edited.`, status: 'stale' });
      return answer;
    };
    const summary = await run(['a.txt']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'The merged audio lacks #2: they changed while the task ran. Run the task again.',
      skipped: 0,
    });
    expect(summary.result).toBe('partial');
  });

  it('a paragraph edited each time it is spoken is named on the row, every typed word kept', async () => {
    docs = { 'a.txt': doc('a.txt', 2) };
    backEndSave();
    let typed = 0;
    srv.script = (ws, req) => {
      // The user keeps typing in the second paragraph while it is spoken.
      if (String(req.text).startsWith(TEXT('a.txt', 1))) docs['a.txt'].cells[1].text += ` word${++typed}`;
      speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(docs['a.txt'].cells[1].text.endsWith(` word${typed}`)).toBe(true);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'The merged audio lacks #2: they changed while the task ran. Run the task again.',
      skipped: 0,
    });
    expect(summary.result).toBe('partial');
  });

  it('a document deleted while the task speaks it fails saying so, without its data file path', async () => {
    docs = { 'a.txt': doc('a.txt', 3) };
    backEndSave();
    bridge.answers.ListFiles = () => Object.keys(docs).map((name) => ({ name }));
    srv.script = (ws, req) => {
      if (req.text === TEXT('a.txt', 1)) delete docs['a.txt'];
      speak(ws, req);
    };
    const summary = await run(['a.txt']);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: 'The document was deleted while the task spoke it.',
    });
    expect(srv.requests).toHaveLength(2);
    expect(summary.result).toBe('partial');
  });

  // Every paragraph has its audio (the task goes straight to the merge). The merge reads the document,
  // then a change lands before the merge answers with the cells it joined. Each row sets the document
  // up and answers the change that lands during the nth merge.
  const LACKS = (list: string) =>
    `The merged audio lacks ${list}: they changed while the task ran. Run the task again.`;
  const HOLDS = (list: string) =>
    `The merged audio still holds ${list}: they were deleted while the task ran. Run the task again.`;
  const undo = (as: Partial<Cell>) => (cells: Cell[]) => {
    // Deleted before the task; the notice's Undo brings it back during the first merge.
    const held = { ...cells.splice(2, 1)[0], ...as };
    return (n: number) => void (n === 1 && cells.splice(2, 0, held));
  };
  it.each<[string, number, (cells: Cell[]) => (n: number) => void, DocState, number]>([
    [
      'a paragraph brought back by Undo with its audio: it is merged again, and the book holds it',
      4,
      undo({}),
      { status: 'success', skipped: 0 },
      2,
    ],
    [
      'a paragraph brought back by Undo without audio (deleted before it was ever spoken): the row names it',
      4,
      undo({ status: 'idle', audioFile: undefined }),
      { status: 'failed', error: LACKS('#3'), skipped: 0 },
      1,
    ],
    [
      'a paragraph deleted: it is merged again, and the book leaves it out',
      4,
      (cells) => (n) => void (n === 1 && cells.splice(2, 1)),
      { status: 'success', skipped: 0 },
      2,
    ],
    [
      'a paragraph deleted during every merge: the row names the one the last merge still holds',
      6,
      (cells) => () => void cells.pop(),
      { status: 'failed', error: HOLDS('#3'), skipped: 0 },
      4,
    ],
    [
      'a paragraph whose id changed, its text and audio kept: it is merged again',
      4,
      (cells) => (n) => void (n === 1 && (cells[2] = { ...cells[2], id: 'a.txt-renewed' })),
      { status: 'success', skipped: 0 },
      2,
    ],
    [
      'a reparse (new paragraphs without audio): the row names what the book lacks and what it holds',
      2,
      (cells) => (n) =>
        void (
          n === 1 &&
          cells.splice(
            0,
            2,
            ...cells.map((c, i) => ({ ...c, id: `new-${i}`, status: 'idle' as const, audioFile: undefined })),
          )
        ),
      { status: 'failed', error: `${LACKS('#1, #2')} ${HOLDS('#1, #2')}`, skipped: 0 },
      1,
    ],
  ])('after the merge read the document, %s', async (_name, n, setUp, want, merged) => {
    docs = { 'a.txt': doc('a.txt', n, { done: n }) };
    const change = setUp(docs['a.txt'].cells);
    const books: string[][] = [];
    bridge.answers.MergeFileAudio = (f: unknown, fmt: unknown, report?: unknown) => {
      const answer = backEndMerge(f, fmt, report);
      merges.push(`${String(f)}:${String(fmt)}`);
      change(merges.length);
      if (answer instanceof Error || typeof answer === 'string') return answer;
      books.push(answer.joined.map((j) => j.id));
      return answer;
    };
    const summary = await run(['a.txt']);
    expect(srv.requests).toHaveLength(0);
    expect(merges).toHaveLength(merged);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual(want);
    // A "Done" row stands on a book that holds exactly the document's paragraphs as they read after the task.
    const cells = docs['a.txt'].cells;
    if (want.status === 'success') expect(books.at(-1)).toEqual(cells.map((c) => c.id));
    expect(summary.result).toBe(want.status === 'success' ? 'success' : 'partial');
  });

  // The document's source sits in the project folder: the project still lists it after its deletion.
  it.each<[string, string, string, number]>([
    ['before the task reaches it', 'b.txt', TEXT('a.txt', 0), 1],
    ['while one of its paragraphs is spoken', 'a.txt', TEXT('a.txt', 1), 2],
    ['while its last paragraph is spoken', 'a.txt', TEXT('a.txt', 2), 3],
  ])('a document deleted %s ends its row as deleted, and no data file comes back', async (_when, gone, at, spoken) => {
    docs = { 'a.txt': doc('a.txt', 3), 'b.txt': doc('b.txt', 2) };
    sources = new Set(['a.txt', 'b.txt']);
    backEndSave();
    srv.script = (ws, req) => {
      if (req.text === at) delete docs[gone];
      speak(ws, req);
    };
    const summary = await run(['a.txt', 'b.txt']);
    expect(docs[gone]).toBeUndefined();
    expect(bridge.count('OpenFile')).toBe(0);
    expect(useTaskEngine.getState().fileGenStates[gone]).toEqual({
      status: 'failed',
      error: 'The document was deleted while the task spoke it.',
    });
    // Nothing of it is spoken after its deletion; the other document is spoken whole.
    const texts = srv.requests.map((r) => String(r.text));
    expect(texts.filter((t) => t.includes(`named ${gone.split('.')[0].toUpperCase()}`))).toHaveLength(
      gone === 'a.txt' ? spoken : 0,
    );
    expect(useTaskEngine.getState().fileGenStates[gone === 'a.txt' ? 'b.txt' : 'a.txt']).toEqual({
      status: 'success',
      skipped: 0,
    });
    expect(summary).toMatchObject({ result: 'partial', succeeded: 1, failed: 1 });
  });

  it('a document whose generated cells give nothing to merge fails: no success without an audiobook', async () => {
    // Every cell counts as generated, but the merge finds none of their files.
    docs = { 'a.txt': doc('a.txt', 2, { done: 2 }) };
    bridge.answers.MergeFileAudio = () => new Error('no audio to merge');
    const summary = await run(['a.txt']);
    expect(srv.requests).toHaveLength(0);
    expect(useTaskEngine.getState().fileGenStates['a.txt']).toEqual({
      status: 'failed',
      error: "Couldn't merge the document's audio: no audio to merge",
      skipped: 0,
    });
    expect(summary).toMatchObject({ result: 'partial', failed: 1 });
  });
});
