import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { player, type AudioLike } from '../shared/audioPlayer';
import { fileGenPercent } from './StatusBar';
import { setEditorHost, type EditorHost } from './editorHost';
import { endRun, seekFraction, togglePlayAll, usePlayAll } from './playAll';
import type { Cell } from '../bridge/types';
import { setBridge } from '../bridge/call';
import { FakeBridge, flush } from '../testing/fakeBridge';

// The shared player drives a scripted element: tests end the current audio by hand.
const audio = {
  src: '',
  paused: true,
  onended: null as null | (() => void),
  onerror: null as unknown,
  play: async () => {},
  pause() {},
  load() {},
  removeAttribute() {},
};
(player as unknown as { audio: AudioLike }).audio = audio as unknown as AudioLike;

const cells: Cell[] = ['a', 'b', 'c', 'd'].map((id) => ({ id, text: `text ${id}`, status: 'done' }));
let selected: string | null = null;
let urls: Record<string, string | undefined>;
let exists: Record<string, boolean>;

const host = {
  cells: () => cells,
  selectedCellId: () => selected,
  audioUrl: (id: string) => urls[id],
  audioExists: (id: string) => !!exists[id],
  scrollToCell: () => {},
} as unknown as EditorHost;

const ended = () => audio.onended?.();
const state = () => usePlayAll.getState();

beforeEach(() => {
  selected = null;
  urls = { a: 'u:a', b: 'u:b', c: undefined, d: 'u:d' };
  exists = { a: true, b: true, c: true, d: true };
  setEditorHost(host);
  vi.spyOn(toast, 'info').mockImplementation(() => 0);
});
afterEach(() => {
  endRun();
  player.stop();
  setEditorHost(null);
  vi.restoreAllMocks();
});

describe('play all', () => {
  it('plays the playable cells in order, skips one without URL with one notice, and ends after the last', () => {
    togglePlayAll();
    expect(player.getState().url).toBe('u:a');
    expect(state()).toMatchObject({ running: true, playing: true, pct: 25 });
    ended();
    expect(player.getState().url).toBe('u:b');
    ended();
    expect(player.getState().url).toBe('u:d');
    expect(state().pct).toBe(100);
    expect(toast.info).toHaveBeenCalledTimes(1);
    ended();
    expect(state()).toMatchObject({ running: false, playing: false, pct: 0 });
  });

  it('does nothing without a generated cell and starts at a selected generated cell', () => {
    exists = {};
    togglePlayAll();
    expect(state().running).toBe(false);
    exists = { a: true, b: true, d: true };
    selected = 'b';
    togglePlayAll();
    expect(player.getState().url).toBe('u:b');
  });

  it('pauses and resumes the same cell, then continues from a newly selected cell', () => {
    togglePlayAll();
    ended();
    togglePlayAll();
    expect(state()).toMatchObject({ running: true, playing: false });
    togglePlayAll();
    expect(player.getState()).toMatchObject({ url: 'u:b', playing: true });
    togglePlayAll();
    selected = 'd';
    togglePlayAll();
    expect(player.getState()).toMatchObject({ url: 'u:d', playing: true });
  });

  it('jumps by the bar fraction and ends when another owner takes the player', () => {
    seekFraction(0.99);
    expect(player.getState().url).toBe('u:d');
    player.play('u:other', 'someone-else');
    expect(state().running).toBe(false);
  });

  // Play all says what is missing instead of doing nothing.
  const MISSING = 'The audio files of these paragraphs are missing. Generate the file again.';
  it('says the audio files are missing when no cell has audio', () => {
    exists = {};
    togglePlayAll();
    expect(state().running).toBe(false);
    expect(vi.mocked(toast.info).mock.calls).toEqual([[MISSING]]);
  });

  it('says once that the audio files are missing when they were removed after the load', async () => {
    const b = new FakeBridge({ CheckAudioFileExists: false });
    setBridge(b);
    for (const c of cells) c.audioFile = `story.txt/${c.id}.mp3`;
    try {
      urls = { a: 'u:a', b: 'u:b', c: 'u:c', d: 'u:d' };
      togglePlayAll();
      for (const url of ['u:a', 'u:b', 'u:c', 'u:d']) {
        expect(player.getState().url).toBe(url);
        (audio.onerror as () => void)();
      }
      await flush();
      expect(state().running).toBe(false);
      expect(vi.mocked(toast.info).mock.calls).toEqual([[MISSING]]);
      expect(b.calls[0]).toMatchObject({ method: 'CheckAudioFileExists', args: ['story.txt/a.mp3', 'mp3'] });
    } finally {
      for (const c of cells) delete c.audioFile;
      setBridge(null);
    }
  });

  it.each<[number, number, number]>([
    [0, 1, 0],
    [-1, 0, 0],
    [0, 4, 25],
    [3, 4, 75],
    [1, 3, 67],
  ])('file progress of cell %i of %i reads %i%%', (current, total, pct) => {
    expect(fileGenPercent(current, total)).toBe(pct);
  });
});
