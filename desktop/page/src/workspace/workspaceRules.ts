// Rules of the welcome screen and the document sidebar that do not depend on
// rendering: project names, file entries, sorting and grouping, the sidebar
// width, OCR codes and the refusals of the project screen.
import type { LockChannel } from '../shared/generationLock';
import type { FileInfo, FileStatus } from '../bridge/types';
import { errorText } from '../shared/errorText';
import type { Dict } from '../i18n';

// ---- project names ---------------------------------------------------------

export const RESERVED_PROJECT_NAMES: ReadonlySet<string> = new Set([
  'CON',
  'PRN',
  'AUX',
  'NUL',
  ...Array.from({ length: 9 }, (_, i) => `COM${i + 1}`),
  ...Array.from({ length: 9 }, (_, i) => `LPT${i + 1}`),
]);

const FORBIDDEN_NAME_CHARS = /[/\\:*?"<>|]/;

/** Why a (trimmed, non-empty) project name fails the page's check, as the back end's code; null when it passes. */
export function projectNameProblem(name: string): 'invalid_name' | 'reserved_name' | null {
  if (name === '' || isValidProjectName(name)) return null;
  const dot = name.indexOf('.');
  const stem = (dot >= 0 ? name.slice(0, dot) : name).toUpperCase();
  return RESERVED_PROJECT_NAMES.has(stem) && !FORBIDDEN_NAME_CHARS.test(name) ? 'reserved_name' : 'invalid_name';
}

/** Whether a (trimmed) project name passes the page's check before it is sent. */
export function isValidProjectName(name: string): boolean {
  if (name === '' || name === '.' || name === '..') return false;
  if (FORBIDDEN_NAME_CHARS.test(name)) return false;
  if (name.endsWith('.') || name.endsWith(' ')) return false;
  const dot = name.indexOf('.');
  const stem = (dot >= 0 ? name.slice(0, dot) : name).toUpperCase();
  return !RESERVED_PROJECT_NAMES.has(stem);
}

export const CREATE_ERROR_CODES = [
  'name_exists',
  'invalid_name',
  'reserved_name',
  'name_required',
  'dir_required',
  'create_failed',
] as const;

export type CreateErrorCode = (typeof CREATE_ERROR_CODES)[number] | 'generic';

/** The code a rejected creation maps to: one of the back end's bare codes, else "generic". */
export function createErrorCode(err: unknown): CreateErrorCode {
  const text = errorText(err);
  return (CREATE_ERROR_CODES as readonly string[]).includes(text) ? (text as CreateErrorCode) : 'generic';
}

export const RECENT_SHOWN = 5;

// ---- file entries ----------------------------------------------------------

export type FileState = 'orphaned' | 'included' | 'pending' | string;

export interface ProjectFile {
  id: string;
  name: string;
  format: string;
  status: FileState;
  createdAt: number;
  updatedAt: number;
}

export interface FileStatusEntry {
  changed: boolean;
  inProject: boolean;
  fileState: FileState;
}

/** Name before the last "." (whole name when that "." is the first character or there is none) and the lowercased extension. */
export function splitFileName(fileName: string): { name: string; format: string } {
  const dot = fileName.lastIndexOf('.');
  if (dot <= 0) return { name: fileName, format: '' };
  return { name: fileName.slice(0, dot), format: fileName.slice(dot + 1).toLowerCase() };
}

/** Longest document file name, in bytes of UTF-8, that the back end keeps (its data file adds to it). */
export const MAX_DOC_NAME_BYTES = 250;

/** Whether a document file name passes the back end's length bound. */
export function docNameTooLong(fileName: string): boolean {
  return new TextEncoder().encode(fileName).length > MAX_DOC_NAME_BYTES;
}

/**
 * Why a document may not be renamed to a new name (without its extension),
 * in the interface language; null when it may. The back end refuses the same
 * names in English, and states its length bound in bytes.
 */
export function renameRefusal(
  d: Pick<Dict['sidebar'], 'nameInvalid' | 'nameExists' | 'nameTooLong'>,
  id: string,
  newName: string,
  ids: string[],
): string | null {
  if (/[/\\\0]/.test(newName)) return d.nameInvalid;
  const { format } = splitFileName(id);
  const full = format ? `${newName}.${format}` : newName;
  if (full !== id && ids.includes(full)) return d.nameExists(full);
  if (docNameTooLong(full)) return d.nameTooLong;
  return null;
}

/**
 * What a rename the back end refused says, in the interface language where
 * the back end answers a code: "name_exists" (the name of a document, or of a
 * file of the project folder that is not this document's source), and
 * "name_audio_kept" (a name whose audio a deletion kept has no document, so
 * its refusal says why). Other failures are shown as they are.
 */
export function renameFailure(
  d: Pick<Dict['sidebar'], 'nameAudioKept' | 'nameExists'>,
  id: string,
  newName: string,
  err: unknown,
): string {
  const text = errorText(err);
  if (text !== 'name_audio_kept' && text !== 'name_exists') return text;
  // The name the back end gave it: trimmed, with the document's extension as written.
  const dot = id.lastIndexOf('.');
  const ext = dot > 0 ? id.slice(dot) : '';
  const trimmed = newName.trim();
  const name = ext && !trimmed.endsWith(ext) ? `${trimmed}${ext}` : trimmed;
  return text === 'name_exists' ? d.nameExists(name) : d.nameAudioKept(name);
}

/** A time of the back end (RFC 3339) in milliseconds; 0 when absent or the zero time. */
export function timeMs(t: unknown): number {
  if (typeof t === 'number') return Number.isFinite(t) && t > 0 ? t : 0;
  if (typeof t !== 'string' || t === '') return 0;
  const ms = Date.parse(t);
  return Number.isFinite(ms) && ms > 0 ? ms : 0;
}

export function stateOf(s: Partial<FileStatus> | undefined): FileState {
  if (s?.fileState) return s.fileState;
  return s?.inProject ? 'included' : 'pending';
}

export function buildStatusMap(list: FileStatus[] | null | undefined): Record<string, FileStatusEntry> {
  const out: Record<string, FileStatusEntry> = {};
  for (const s of list ?? []) {
    if (!s || typeof s.fileName !== 'string') continue;
    out[s.fileName] = { changed: !!s.changed, inProject: !!s.inProject, fileState: stateOf(s) };
  }
  return out;
}

export function buildProjectFiles(
  infos: FileInfo[] | null | undefined,
  statuses: Record<string, FileStatusEntry>,
): ProjectFile[] {
  return (infos ?? [])
    .filter((f) => f && typeof f.name === 'string')
    .map((f) => {
      const { name, format } = splitFileName(f.name);
      const st = statuses[f.name];
      return {
        id: f.name,
        name,
        format,
        status: st ? st.fileState : 'pending',
        createdAt: timeMs(f.createdAt),
        updatedAt: timeMs(f.updatedAt),
      };
    });
}

// ---- sorting and groups ----------------------------------------------------

export type SortMode = 'name' | 'updated' | 'created';

const collator = typeof Intl !== 'undefined' ? new Intl.Collator() : null;

export function sortFiles(files: readonly ProjectFile[], mode: SortMode): ProjectFile[] {
  const out = [...files];
  if (mode === 'name') out.sort((a, b) => (collator ? collator.compare(a.name, b.name) : a.name.localeCompare(b.name)));
  else if (mode === 'created') out.sort((a, b) => b.createdAt - a.createdAt);
  else out.sort((a, b) => b.updatedAt - a.updatedAt);
  return out;
}

export type SidebarTab = 'processed' | 'pending';

export function groupOf(f: Pick<ProjectFile, 'status'>): SidebarTab {
  return f.status === 'pending' ? 'pending' : 'processed';
}

export const SIDEBAR_WIDTH = { initial: 240, min: 180, max: 400, offset: 72 } as const;

/** The sidebar width for a pointer at horizontal position x while its edge is dragged. */
export function sidebarWidthAt(x: number): number {
  return Math.min(SIDEBAR_WIDTH.max, Math.max(SIDEBAR_WIDTH.min, x - SIDEBAR_WIDTH.offset));
}

/** Icon class of a file row by its format. */
export function fileIconClass(format: string): string {
  switch (format) {
    case 'md':
    case 'pdf':
    case 'docx':
    case 'epub':
    case 'pptx':
    case 'xlsx':
    case 'html':
    case 'txt':
      return format;
    case 'srt':
    case 'vtt':
    case 'sub':
      return 'subtitle';
    default:
      return 'file';
  }
}

// ---- import ----------------------------------------------------------------

type ImportKind = { kind: string; format?: string };

// The menu's order; file formats are named as they are written everywhere,
// the other kinds by the interface language.
const IMPORT_KINDS: readonly ImportKind[] = [
  { kind: 'txt', format: 'TXT' },
  { kind: 'md', format: 'MD' },
  { kind: 'pdf', format: 'PDF' },
  { kind: 'docx', format: 'DOCX' },
  { kind: 'epub', format: 'EPUB' },
  { kind: 'pptx', format: 'PPTX' },
  { kind: 'subtitle' },
  { kind: 'html', format: 'HTML' },
  { kind: 'script' },
  { kind: 'other' },
];

/** The import menu's entries in order, each with its label in the given texts. */
export function importMenu(t: Dict): { label: string; kind: string }[] {
  const named: Record<string, string> = t.sidebar.importKinds;
  return IMPORT_KINDS.map((k) => ({ kind: k.kind, label: k.format ?? named[k.kind] ?? k.kind }));
}

const OCR_CODES: Readonly<Record<string, string>> = {
  zh: 'chi_sim',
  'zh-Hant': 'chi_tra',
  en: 'eng',
  ja: 'jpn',
  ko: 'kor',
  de: 'deu',
  fr: 'fra',
  ru: 'rus',
  pt: 'por',
  es: 'spa',
  it: 'ita',
  nl: 'nld',
  hi: 'hin',
  pl: 'pol',
  sv: 'swe',
  da: 'dan',
  nb: 'nor',
  tr: 'tur',
  id: 'ind',
  th: 'tha',
};

export function hasOcrCode(language: string): boolean {
  return Object.prototype.hasOwnProperty.call(OCR_CODES, language);
}

/** The OCR language sent with an import: "eng", or the language's code followed by "+eng". */
export function ocrLanguage(uiLanguage: string): string {
  const code = hasOcrCode(uiLanguage) ? OCR_CODES[uiLanguage] : 'eng';
  return code === 'eng' ? 'eng' : `${code}+eng`;
}

/** The interface language whose OCR code this is ("deu" -> "de"), or null. */
export function ocrCodeLanguage(code: string): string | null {
  return Object.keys(OCR_CODES).find((l) => OCR_CODES[l] === code) ?? null;
}

/** The last part of a path (either separator). */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}

/** A name cut to its first 50 characters and "..." when longer. */
export function shortName(name: string, max = 50): string {
  const chars = Array.from(name);
  return chars.length > max ? chars.slice(0, max).join('') + '...' : name;
}

// ---- refusals of the project screen ----------------------------------------

export type GuardedAction = 'switch' | 'newText' | 'import' | 'pdfLang' | 'closeProject';

export interface GuardTexts {
  cannotSwitchFile(label: string): string;
  cannotCloseProject(label: string): string;
  cannotSwitchFileConverting: string;
  cannotCreateNewFileConverting: string;
  cannotImportFileConverting: string;
  cannotCloseProjectConverting: string;
  channelLabel: Record<string, unknown>;
}

function label(channel: string, t: GuardTexts): string {
  const v = t.channelLabel[channel];
  return typeof v === 'string' && v !== '' ? v : channel;
}

/**
 * The refusal text of an action, or null when it is allowed. Switching,
 * creating and importing documents wait for paragraph and file generation and
 * for a conversion; closing the project waits for every kind of work.
 */
export function guardRefusal(
  action: GuardedAction,
  lock: LockChannel | null,
  converting: boolean,
  t: GuardTexts,
): string | null {
  const generation = lock === 'project' || lock === 'project-file';
  if (action === 'closeProject') {
    if (lock) return t.cannotCloseProject(label(lock, t));
    if (converting) return t.cannotCloseProjectConverting;
    return null;
  }
  if (generation) return t.cannotSwitchFile(label(lock!, t));
  if (!converting || action === 'pdfLang') return null;
  if (action === 'switch') return t.cannotSwitchFileConverting;
  if (action === 'newText') return t.cannotCreateNewFileConverting;
  return t.cannotImportFileConverting;
}
