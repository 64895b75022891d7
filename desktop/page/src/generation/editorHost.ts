// What generation, Play all and the voice panels need from the document
// editor. The editor registers itself here; the panels never reach into the
// editor's store directly, so either side can change its insides freely.
import type { Cell, FileData, Role, VoiceParams } from '../bridge/types';

export interface EditorHost {
  /** The open document (with its roles and mode), or null. */
  currentFile(): FileData | null;
  /** The loaded cells, in document order. */
  cells(): Cell[];
  selectedCellId(): string | null;
  audioUrl(cellId: string): string | undefined;
  audioExists(cellId: string): boolean;
  /** Overlays fields onto a loaded cell (no save). */
  patchCell(cellId: string, patch: Partial<Cell>): void;
  /** Replaces a loaded cell and its audio entries after an audio save. */
  setCellAudio(cell: Cell, url: string | undefined, exists: boolean): void;
  /** Replaces the open document's roles or default params (no save). */
  patchFile(patch: { roles?: Role[] | null; defaultVoiceParams?: VoiceParams | null }): void;
  /** Whether a text edit of the cell is waiting to be saved. */
  hasPendingEdit(cellId: string): boolean;
  /** Sends the pending text edits at once. */
  saveCells(): Promise<void>;
  scrollToCell(cellId: string, opts?: { smooth?: boolean }): void;
  /** Adds voice keys to the cover and name maps (missing ones are fetched). */
  ensureVoiceMaps(keys: string[]): void;
  /** Opens a document again (after a mode switch or an import). */
  openFile(fileName: string): Promise<void>;
  /**
   * Reads the open document's cells again in place (after work done behind
   * the editor), keeping the view and what the user is typing; another
   * document is left alone.
   */
  reloadFile(fileName: string): Promise<void>;
  refreshFileList(): void;
  /** Where the cell view reads progress and error texts, when the editor keeps them. */
  setCellProgress?(cellId: string, pct: number | null): void;
  setCellError?(cellId: string, text: string | null): void;
}

let host: EditorHost | null = null;

export function setEditorHost(h: EditorHost | null): void {
  host = h;
}

export function editorHost(): EditorHost | null {
  return host;
}
