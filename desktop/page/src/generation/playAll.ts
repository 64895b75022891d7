// "Play all": the document's generated cells one after another through the
// shared player, under the status bar's own owner id.
import { create } from 'zustand';
import { toast } from 'sonner';
import { t } from '../i18n';
import { player } from '../shared/audioPlayer';
import { cellAudioGone } from '../bridge/documentApi';
import { editorHost } from './editorHost';
import type { Cell } from '../bridge/types';

export const PLAY_ALL_OWNER = 'statusbar-play-all';
export const PLAYING_CLASS = 'text-cell-wrapper--toolbar-playing';

export interface PlayAllState {
  /** A run exists (playing or paused). */
  running: boolean;
  playing: boolean;
  /** Index into the playable list of the current cell, -1 without a run. */
  index: number;
  /** Whole percent of the run. */
  pct: number;
  cellId: string | null;
  autoScroll: boolean;
}

export const usePlayAll = create<PlayAllState>(() => ({
  running: false,
  playing: false,
  index: -1,
  pct: 0,
  cellId: null,
  autoScroll: true,
}));

const set = usePlayAll.setState;
const get = usePlayAll.getState;

let warnedUnavailable = false;
let warnedMissing = false;
let selectedAtStart: string | null = null;

/** Loaded cells whose audio exists, in document order. */
export function playableCells(): Cell[] {
  const host = editorHost();
  if (!host) return [];
  return host.cells().filter((c) => host.audioExists(c.id));
}

function highlight(cellId: string | null): void {
  if (typeof document === 'undefined') return;
  for (const el of Array.from(document.querySelectorAll(`.${PLAYING_CLASS}`))) el.classList.remove(PLAYING_CLASS);
  if (!cellId) return;
  const el = document.querySelector(`[data-cell-id="${CSS.escape(cellId)}"]`);
  el?.classList.add(PLAYING_CLASS);
}

export function endRun(): void {
  highlight(null);
  set({ running: false, playing: false, index: -1, pct: 0, cellId: null });
}

/** Plays the playable cell at `index`, skipping cells without a URL. */
export function playFrom(index: number): void {
  const host = editorHost();
  const list = playableCells();
  if (!host) return endRun();
  for (let i = index; i < list.length; i++) {
    const cell = list[i];
    const url = host.audioUrl(cell.id);
    if (!url) {
      if (!warnedUnavailable) {
        warnedUnavailable = true;
        toast.info(t().common.audioUnavailable);
      }
      continue;
    }
    highlight(cell.id);
    if (get().autoScroll) host.scrollToCell(cell.id, { smooth: true });
    set({ running: true, playing: true, index: i, cellId: cell.id, pct: Math.round(((i + 1) / list.length) * 100) });
    const failed = () => {
      void reportUnplayable(cell);
      playFrom(i + 1);
    };
    player.play(url, PLAY_ALL_OWNER, { onEnd: () => playFrom(i + 1), onError: failed });
    return;
  }
  endRun();
}

/** Says once per run why a cell did not play: its file is gone, or the audio is unavailable. */
async function reportUnplayable(cell: Cell): Promise<void> {
  if (await cellAudioGone(cell.audioFile)) {
    if (warnedMissing) return;
    warnedMissing = true;
    toast.info(t().outcomes.cellFilesMissing);
  } else if (!warnedUnavailable) {
    warnedUnavailable = true;
    toast.info(t().common.audioUnavailable);
  }
}

/** The play button of the status bar. */
export function togglePlayAll(): void {
  const host = editorHost();
  if (!host) return;
  const s = get();
  if (s.running && s.playing) {
    player.pause();
    set({ playing: false });
    return;
  }
  const list = playableCells();
  if (s.running) {
    const sel = host.selectedCellId();
    const selIdx = sel ? list.findIndex((c) => c.id === sel) : -1;
    if (sel && sel !== selectedAtStart && selIdx >= 0) {
      selectedAtStart = sel;
      return playFrom(selIdx);
    }
    const url = s.cellId ? host.audioUrl(s.cellId) : undefined;
    const idx = s.cellId ? list.findIndex((c) => c.id === s.cellId) : -1;
    if (!url || idx < 0) return playFrom(idx + 1);
    set({ playing: true });
    player.resumeOrPlay(url, PLAY_ALL_OWNER, { onEnd: () => playFrom(idx + 1), onError: () => playFrom(idx + 1) });
    return;
  }
  if (list.length === 0) {
    // Nothing whose audio is there: say so instead of doing nothing.
    toast.info(t().outcomes.cellFilesMissing);
    return;
  }
  warnedUnavailable = false;
  warnedMissing = false;
  const sel = host.selectedCellId();
  selectedAtStart = sel;
  const selIdx = sel ? list.findIndex((c) => c.id === sel) : -1;
  playFrom(selIdx >= 0 ? selIdx : 0);
}

/** A click on the playback bar at fraction `f` of its width. */
export function seekFraction(f: number): void {
  const list = playableCells();
  if (list.length === 0) return;
  const i = Math.min(Math.floor(Math.max(0, f) * list.length), list.length - 1);
  playFrom(i);
}

export function setAutoScroll(on: boolean): void {
  set({ autoScroll: on });
}

// Another owner taking the player ends the run.
// A stop with no new owner is judged a moment later: moving on to the next
// cell stops the player before it plays again.
player.subscribe(() => {
  const p = player.getState();
  if (!get().running || p.owner === PLAY_ALL_OWNER) return;
  if (p.owner !== null) return endRun();
  queueMicrotask(() => {
    if (get().running && player.getState().owner !== PLAY_ALL_OWNER) endRun();
  });
});
