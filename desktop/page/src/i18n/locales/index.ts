// The dictionaries of the interface languages other than English, by code:
// every file of this folder named by a language code (fr.ts, zh-Hant.ts) is one.
// Each is a chunk of its own, fetched when its language is chosen, so the first
// script carries English only.
import type { PartialDict } from './types';

const loaders = import.meta.glob<{ default: PartialDict }>(['./*.ts', '!./index.ts', '!./types.ts', '!./*.test.ts']);

const codeOf = (file: string) => file.replace(/^\.\//, '').replace(/\.ts$/, '');
const loaderByCode = new Map(Object.entries(loaders).map(([file, load]) => [codeOf(file), load]));

/** Every language code that has a dictionary file. */
export const LOCALE_CODES: readonly string[] = [...loaderByCode.keys()].sort();

/** The dictionaries loaded so far, by code. */
export const LOCALES: Record<string, PartialDict> = {};

/**
 * Loads the dictionary of a language once. Resolves when it is in LOCALES; a code
 * without a dictionary (English among them) resolves at once. A failed fetch
 * rejects and leaves the language on its English fallback.
 */
export async function loadLocale(code: string): Promise<void> {
  const load = loaderByCode.get(code);
  if (!load || LOCALES[code]) return;
  LOCALES[code] = (await load()).default;
}
