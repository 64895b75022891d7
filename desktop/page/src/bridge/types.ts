// The document shapes that generation and the voice panels work on, as the
// back end sends them (GetFileChunk, OpenFile, SaveRawAudio).

export interface VoiceParams {
  voiceKey?: string;
  speed?: number;
  pitch?: number;
  volume?: number;
}

export interface DocRole {
  name: string;
  voiceKey?: string;
  speed?: number;
  pitch?: number;
  volume?: number;
}

export interface DocCell {
  id: string;
  text: string;
  type?: string;
  voiceParams?: VoiceParams | null;
  audioFile?: string;
  status: string;
  role?: string;
}

export interface DocFile {
  fileName: string;
  mode?: string;
  roles?: DocRole[] | null;
  cells?: DocCell[] | null;
  defaultVoiceParams?: VoiceParams | null;
  scriptCapable?: boolean;
  sourcePath?: string;
  [k: string]: unknown;
}

export interface ChunkResponse {
  cells: DocCell[] | null;
  total: number;
  hasMore: boolean;
  offset: number;
  limit: number;
  audioUrls?: Record<string, string> | null;
  audioExists?: Record<string, boolean> | null;
}

export interface CellSaveResult {
  cell: DocCell;
  audioUrl: string;
  audioExists: boolean;
}

export interface FullAudioInfo {
  url: string;
  exists: boolean;
}

/** A catalogue voice as GetVoiceDetail and the voice lists answer it. */
export interface Voice {
  id?: number;
  key: string;
  type?: string;
  name?: string;
  lang?: string;
  lang_display_text?: string;
  preview?: string;
  preview_url?: string;
  has_preview?: boolean;
  preview_exists?: boolean;
  cover?: string;
  tags?: string[] | null;
  prompt?: string;
  engine?: string;
  is_usually?: boolean;
  [k: string]: unknown;
}

export const NARRATOR = 'auto-narrator';
