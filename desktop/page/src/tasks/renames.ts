// Documents renamed while a batch task runs: the task follows each one to its
// new name for the rest of its work.

const renamed = new Map<string, string>();
/** The audio folder a rename moved (by the old name): links into it now lead into the new one. */
const folders = new Map<string, { from: string; to: string }>();

/**
 * Notes that the document `from` is now called `to`, and that its audio
 * folder moved as `audioFolder` says when the rename moved one. The same
 * rename noted again without the folder (its answer after its notice) keeps it.
 */
export function noteRenamed(from: string, to: string, audioFolder?: { from: string; to: string }): void {
  if (!from || !to || from === to) return;
  if (renamed.get(from) !== to) folders.delete(from);
  renamed.set(from, to);
  if (audioFolder && audioFolder.from && audioFolder.to && audioFolder.from !== audioFolder.to)
    folders.set(from, audioFolder);
}

/** The name a document noted as renamed has now (its own when none was noted). */
export function currentName(name: string): string {
  let n = name;
  const seen = new Set<string>();
  while (renamed.has(n) && !seen.has(n)) {
    seen.add(n);
    n = renamed.get(n)!;
  }
  return n;
}

/**
 * An audio link (as "folder/file") read while the document was called `name`,
 * as it reads after the renames noted since: each one that moved the folder
 * the link points into moved the link with it.
 */
export function currentAudioLink(name: string, link: string): string {
  let n = name;
  let l = link;
  const seen = new Set<string>();
  while (renamed.has(n) && !seen.has(n)) {
    seen.add(n);
    const moved = folders.get(n);
    if (moved && l.startsWith(`${moved.from}/`)) l = `${moved.to}${l.slice(moved.from.length)}`;
    n = renamed.get(n)!;
  }
  return l;
}

/** Forgets every noted rename (a new task starts with the names it is given). */
export function forgetRenames(): void {
  renamed.clear();
  folders.clear();
}
