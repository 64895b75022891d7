// The shapes that the desktop program sends and takes over the bridge, one
// declaration each, as it writes them. Every other module derives its types
// from these (Pick, Partial, extends) instead of declaring them again.

// ---- application ------------------------------------------------------------

export type TTSStatusText = 'offline' | 'starting' | 'ready' | 'error';
export type EngineMap = Record<string, string>;

export interface HealthResponse {
  status: string;
  engines?: EngineMap | null;
  failedEngines?: string[] | null;
  version?: string;
}

export interface AppSettings {
  language: string;
  themeMode: string;
  zoom: number;
  hotkeys: Record<string, string>;
  audioFormat: string;
  skipUnsupportedLang: boolean;
  debugMode: boolean;
}

export interface ModelConfig {
  activeModelId: string;
  activeTier: string;
  mirror: string;
}

export interface ResourceStatus {
  modelsMissing: string[] | null;
  requiresMissing: string[] | null;
  shareMissing: boolean;
}

export interface ModelStatus {
  modelId: string;
  label: string;
  installedTiers: Record<string, boolean> | null;
  installedDicts?: Record<string, boolean> | null;
  downloadPath: string;
  downloadMirror: string;
}

export interface ManifestModel {
  label?: string;
  languages?: string[];
  features?: Record<string, boolean>;
  [k: string]: unknown;
}

export interface Manifest {
  version?: string;
  models: Record<string, ManifestModel>;
  [k: string]: unknown;
}

export interface UpdateCheckResult {
  hasUpdate: boolean;
  newVersion: string;
  status?: string;
  description: string;
  forceUpdate: boolean;
  appUrl: string;
}

export interface VoiceFilesResult {
  mode: 'path' | 'inline' | string;
  voice_key: string;
  voice_json?: string;
  default_voice?: string;
  voice_json_content?: string;
  default_voice_base64?: string;
  voice_lang: string;
}

// ---- projects ---------------------------------------------------------------

export interface RecentEntry {
  name: string;
  path: string;
}

export interface ProjectConfig {
  path: string;
  name: string;
  createdAt?: string;
}

export interface FileInfo {
  name: string;
  createdAt?: string;
  updatedAt?: string;
}

export interface FileStatus {
  fileName: string;
  changed: boolean;
  inProject: boolean;
  fileState?: string;
}

// ---- documents and cells ----------------------------------------------------

export interface VoiceParams {
  voiceKey?: string;
  speed?: number;
  pitch?: number;
  volume?: number;
}

/** A script role and its voice. */
export interface Role extends VoiceParams {
  name: string;
}

/** The role a cell without its own role is spoken by. */
export const NARRATOR = 'auto-narrator';

/** A cell's state: "" or "idle" before generation, then "generating", "done", "stale" (text changed after), "error". */
export type CellStatus = 'idle' | 'generating' | 'done' | 'stale' | 'error' | (string & {});

/** One cell of a document. */
export interface Cell {
  id: string;
  text: string;
  type?: string;
  voiceParams?: VoiceParams | null;
  audioFile?: string;
  status: CellStatus;
  role?: string;
}

/** A document as OpenFile, the imports and the mode switches answer it. */
export interface FileData {
  fileName: string;
  mode?: string;
  roles?: Role[] | null;
  cells?: Cell[] | null;
  defaultVoiceParams?: VoiceParams | null;
  originalMd5?: string;
  sourcePath?: string;
  updatedAt?: string;
  scriptCapable?: boolean;
  detectedScript?: boolean;
  dialogueType?: string;
  /** Import answers only: the pages (from 1) of a PDF the speech server failed on, left out. */
  skippedPages?: number[];
  /** Recognition languages the speech server did not have for the PDF's scanned pages. */
  missingOcrLanguages?: string[];
}

/** The answer to a rename: the renamed document with its cells' audio URLs under the new name. */
export interface RenamedFile extends FileData {
  audioUrls?: Record<string, string> | null;
  audioExists?: Record<string, boolean> | null;
}

/** One page of a document's cells with their audio. */
export interface ChunkResponse {
  cells: Cell[] | null;
  total: number;
  hasMore: boolean;
  offset: number;
  limit: number;
  audioUrls?: Record<string, string> | null;
  audioExists?: Record<string, boolean> | null;
}

/** One incremental edit of a document's cells. */
export interface CellDelta {
  updated: Partial<Cell>[];
  inserted: { cell: Cell; afterId: string }[];
  deleted: string[];
}

/** What SaveRawAudio answers: the saved cell and where its audio is. */
export interface CellSaveResult {
  cell: Cell;
  audioUrl: string;
  audioExists: boolean;
}

export interface FullAudioInfo {
  url: string;
  exists: boolean;
}

// ---- voices -----------------------------------------------------------------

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

/** Something the program's start found damaged (App.GetStartProblems). */
export interface StartProblem {
  kind: string;
  file?: string;
  reason?: string;
}
