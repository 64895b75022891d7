// Generation state of the open document: per-cell progress and errors, the
// file generation's progress and cancel mark, the voice-error dialog, and
// the counters that other parts watch.
import { create } from 'zustand';
import { useProject } from '../workspace/projectStore';
import { editorHost } from './editorHost';

export interface FileGenProgress {
  current: number;
  total: number;
}

export interface GenerationState {
  genProgress: Record<string, number>;
  cellErrors: Record<string, string>;
  fileGenProgress: FileGenProgress | null;
  fileGenCancelling: boolean;
  voiceError: string | null;
  audioGenCount: number;
  autoPlayCellId: string | null;
}

export const initialGeneration: GenerationState = {
  genProgress: {},
  cellErrors: {},
  fileGenProgress: null,
  fileGenCancelling: false,
  voiceError: null,
  audioGenCount: 0,
  autoPlayCellId: null,
};

export const useGeneration = create<GenerationState>(() => ({ ...initialGeneration }));

const set = useGeneration.setState;

export function setProgress(cellId: string, pct: number | null): void {
  set((s) => {
    const next = { ...s.genProgress };
    if (pct === null) delete next[cellId];
    else next[cellId] = pct;
    return { genProgress: next };
  });
  editorHost()?.setCellProgress?.(cellId, pct);
}

export function setCellError(cellId: string, text: string | null): void {
  set((s) => {
    const next = { ...s.cellErrors };
    if (text === null) delete next[cellId];
    else next[cellId] = text;
    return { cellErrors: next };
  });
  editorHost()?.setCellError?.(cellId, text);
}

export function closeVoiceError(): void {
  set({ voiceError: null });
}

export function clearAutoPlay(): void {
  set({ autoPlayCellId: null });
}

// ---- project counter ------------------------------------------------------

let projectCounter = 0;
let lastPath: string | null = useProject.getState().project?.path ?? null;
useProject.subscribe((s) => {
  const p = s.project?.path ?? null;
  if (p !== lastPath) {
    lastPath = p;
    projectCounter++;
    // A new project starts with clean generation marks.
    set((g) => ({
      genProgress: {},
      cellErrors: {},
      voiceError: null,
      autoPlayCellId: null,
      audioGenCount: g.audioGenCount,
    }));
  }
});

/** Raised every time the open project's path changes. */
export function currentProjectCounter(): number {
  return projectCounter;
}
