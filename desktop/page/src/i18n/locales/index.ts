// The dictionaries of the interface languages other than English, by code.
// Each holds any subset of the English keys; missing keys show in English.
import type { PartialDict } from '..';

export const LOCALES: Record<string, PartialDict> = {};
