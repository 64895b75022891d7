// The dictionaries of the interface languages other than English, by code:
// every file of this folder named by a language code (fr.ts, zh-Hant.ts) is one.
import type { PartialDict } from '..';

const modules = import.meta.glob<{ default: PartialDict }>(['./*.ts', '!./index.ts', '!./types.ts', '!./*.test.ts'], {
  eager: true,
});

export const LOCALES: Record<string, PartialDict> = {};
for (const [file, mod] of Object.entries(modules)) {
  LOCALES[file.replace(/^\.\//, '').replace(/\.ts$/, '')] = mod.default;
}
