// The shell's choosers drawn by the page (headless shell): what the program
// announces, and the calls that list folders for an open chooser and answer it.
// Their names live here only.
import { call } from '../bridge/call';

export interface ChooserFilter {
  name: string;
  pattern: string;
}

/** The payload of "dialog:open". */
export interface ChooserRequest {
  id: number;
  kind: 'file' | 'folder';
  title: string;
  start: string;
  home: string;
  last: string;
  filters: ChooserFilter[];
  /** The page call that opened the chooser (method "" when none did). */
  for?: { method: string; args: unknown[] };
}

/** What answering a chooser gave: carryOut when the page that asked is not this one,
 * so that this page carries the choice out itself. */
export interface ChooserAnswer {
  path: string | null;
  carryOut: boolean;
}

export interface ChooserEntry {
  name: string;
  kind: 'folder' | 'file' | 'broken';
  link: boolean;
}

export interface ChooserListing {
  path: string;
  parent: string;
  entries: ChooserEntry[];
  truncated: boolean;
}

export const CHOOSER_EVENTS = {
  open: 'dialog:open',
  closed: 'dialog:closed',
  showFolder: 'dialog:show-folder',
} as const;

export const chooserApi = {
  /** The choosers open now (a page loaded while one waits draws it). */
  Open: () => call<ChooserRequest[]>('dialog.Open'),
  /** A folder as the open chooser `id` shows it; `filter` indexes its filters. */
  List: (id: number, path: string, filter: number) => call<ChooserListing>('dialog.List', id, path, filter),
  /** Ends the chooser with a path, or null for a cancel. */
  Answer: (id: number, path: string | null) => call<ChooserAnswer | null>('dialog.Answer', id, path),
  /** Whether the program has a project open, and its folder. */
  ProjectInfo: () => call<{ projectOpen?: boolean; projectPath?: string } | null>('GetProjectInfo'),
};

/** `name` inside the folder `dir`. */
export function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

/** A filter's patterns as a person reads them: "*.doc;*.docx" -> "*.doc, *.docx". */
export function patternText(pattern: string): string {
  return pattern
    .split(';')
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .join(', ');
}
