// The shape of a translated dictionary: every English key, each value of the
// same kind (text, function of the same values, list), except the one text
// that stays English in every language.
import type { Dict } from '../en';

type DeepPartial<T> = T extends (...args: never[]) => unknown
  ? T
  : T extends readonly unknown[]
    ? T
    : T extends object
      ? { [K in keyof T]?: DeepPartial<T[K]> }
      : T;

/** A dictionary that may leave out any key (English fills it in). */
export type PartialDict = DeepPartial<Dict>;

export type LocaleDict = Omit<Dict, 'common'> & { common: Omit<Dict['common'], 'audioUnavailable'> };
