// Which role of a script speaks a cell. Unprefixed text has the role
// "auto-narrator"; a script whose narrator has a name ("Narrator:",
// "Erzähler:", ...) has no role of that name, so its narrator speaks it.
import { NARRATOR, type Role } from '../bridge/types';

// The back end's words for a narrator, compared in lower case.
const NARRATOR_WORDS = new Set(
  [
    'Narrator',
    '旁白',
    'ナレーター',
    'ナレーション',
    '語り手',
    '내레이터',
    '나레이터',
    '해설',
    'Narrateur',
    'Erzähler',
    'Narrador',
    'Narratore',
    'Рассказчик',
  ].map((w) => w.toLowerCase()),
);

export function isNarratorWord(name: string): boolean {
  return NARRATOR_WORDS.has(name.toLowerCase());
}

/**
 * The role whose voice speaks cells of role `name` (NARRATOR for a cell
 * without one): the role of that name; for NARRATOR without a role of its
 * own, the script's named narrator (the first in role order); else none.
 */
export function speakingRole<R extends Pick<Role, 'name'>>(
  roles: readonly R[] | null | undefined,
  name: string,
): R | undefined {
  if (!roles) return undefined;
  return (
    roles.find((r) => r.name === name) ?? (name === NARRATOR ? roles.find((r) => isNarratorWord(r.name)) : undefined)
  );
}
