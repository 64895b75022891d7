// Documents exactly as the back end answers them, from the fixture that its
// own tests write and check (desktop/tests/documents/fixtures), so that the
// page's rules are tested against real answers rather than invented shapes.
import { readFileSync } from 'node:fs';
import type { Cell, FileData, Role } from '../bridge/types';

function fixture<T>(name: string): T {
  const url = new URL(`../../../tests/documents/fixtures/${name}`, import.meta.url);
  return JSON.parse(readFileSync(url, 'utf8')) as T;
}

export interface NamedNarratorScripts {
  /**
   * GetScriptRoles of "<word>: It was late." and "Alice: Good night." in
   * script mode, for each narrator word; "(none)" for a script without one.
   */
  narratorRoles: Record<string, Role[]>;
  /**
   * A script whose narrator is "Erzähler", its roles voiced, with a line added
   * at the end with nothing selected (id 1700000000000, role "auto-narrator"):
   * the answers of OpenFile and of GetFileChunk from offset 0.
   */
  play: { open: FileData; chunk: { cells: Cell[]; total: number; hasMore: boolean } };
}

export function namedNarratorScripts(): NamedNarratorScripts {
  return fixture<NamedNarratorScripts>('script_named_narrator.json');
}
