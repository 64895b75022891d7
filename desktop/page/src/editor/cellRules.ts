// Rules of the cell view that do not depend on rendering.
import type { Cell, CellStatus } from '../bridge/types';

export const LONG_TEXT_LIMIT = 500;

/**
 * Whether the cell's play button plays its audio. A cell whose new generation
 * failed keeps its earlier audio (still on disk and in the merge): it stays
 * playable while it shows the error.
 */
export function cellHasAudio(status: CellStatus | undefined, audioExists: boolean): boolean {
  return (status === 'done' || status === 'stale' || status === 'error') && audioExists;
}

export type StatusMark = 'generating' | 'error' | 'changed' | 'success' | null;

export function statusMark(cell: Pick<Cell, 'status' | 'text'>, hasAudio: boolean): StatusMark {
  if (cell.status === 'generating') return 'generating';
  if (cell.status === 'error') return 'error';
  if (cell.status === 'stale' && cell.text.trim() !== '') return 'changed';
  if (hasAudio) return 'success';
  return null;
}

/** The character count shown on a long cell, or null. */
export function longTextBadge(text: string, generating: boolean): number | null {
  if (generating) return null;
  const n = Array.from(text).length;
  return n > LONG_TEXT_LIMIT ? n : null;
}

/** What the editor reports: blank text becomes empty; null when nothing changed. */
export function editedText(reported: string, current: string): string | null {
  const t = reported.trim() === '' ? '' : reported;
  return t === current ? null : t;
}

export type PlayAction = 'none' | 'generate' | 'pause' | 'unavailable' | 'play';

export function playAction(opts: {
  text: string;
  generating: boolean;
  hasAudio: boolean;
  playing: boolean;
  audioUrl: string | null | undefined;
}): PlayAction {
  if (opts.text.trim() === '' || opts.generating) return 'none';
  if (!opts.hasAudio) return 'generate';
  if (opts.playing) return 'pause';
  if (!opts.audioUrl) return 'unavailable';
  return 'play';
}

/** Whether a key event comes from a place whose keys are its own: a text field, an editable area, a dialog, a list. */
export function keyFromEditableTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  if (el.isContentEditable) return true;
  return !!el.closest(
    'input, textarea, select, [contenteditable="true"], [role="dialog"], [role="alertdialog"], [role="combobox"], [role="listbox"], [data-cell-editor]',
  );
}
