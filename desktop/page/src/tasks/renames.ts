// Documents renamed while a batch task runs: the task follows each one to its
// new name for the rest of its work.

/**
 * One document renamed since the task started: the name it had when its first
 * rename was noted, the names it had (in order, the last its name now) and the
 * audio folder moves of its renames. Kept in the order first noted: a name a
 * document gave up may be taken by another later, whose entry comes after.
 */
interface Moves {
  names: string[];
  folders: { from: string; to: string }[];
}
const moved: Moves[] = [];

const nameNow = (m: Moves) => m.names[m.names.length - 1];

/**
 * Notes that the document `from` is now called `to`, and that its audio
 * folder moved as `audioFolder` says when the rename moved one. The same
 * rename noted again without the folder (its answer after its notice) keeps it.
 */
export function noteRenamed(from: string, to: string, audioFolder?: { from: string; to: string }): void {
  if (!from || !to || from === to) return;
  const folder =
    audioFolder && audioFolder.from && audioFolder.to && audioFolder.from !== audioFolder.to ? audioFolder : undefined;
  // The same rename noted again: its notice and then its answer.
  const again = moved.find((m) => nameNow(m) === to && m.names[m.names.length - 2] === from);
  if (again) {
    if (folder && !again.folders.some((f) => f.from === folder.from && f.to === folder.to)) again.folders.push(folder);
    return;
  }
  const m = moved.find((x) => nameNow(x) === from);
  if (m) {
    m.names.push(to);
    if (folder) m.folders.push(folder);
  } else {
    moved.push({ names: [from, to], folders: folder ? [folder] : [] });
  }
}

/** The document that was called `name` when the task started, among those renamed since. */
function movesOf(name: string): Moves | undefined {
  return moved.find((m) => m.names[0] === name);
}

/** The name a document noted as renamed has now (its own when none was noted). */
export function currentName(name: string): string {
  const m = movesOf(name);
  return m ? nameNow(m) : name;
}

/**
 * An audio link (as "folder/file") of the document that was called `name`
 * when the task started, read under any of its names since, as it reads after
 * the renames noted since: each one that moved the folder the link points
 * into moved the link with it.
 */
export function currentAudioLink(name: string, link: string): string {
  const m = movesOf(name);
  if (!m) return link;
  let l = link;
  for (const f of m.folders) if (l.startsWith(`${f.from}/`)) l = `${f.to}${l.slice(f.from.length)}`;
  return l;
}

/** Forgets every noted rename (a new task starts with the names it is given). */
export function forgetRenames(): void {
  moved.length = 0;
}
