// The shape of a translated dictionary: every English key, each value of the
// same kind (text, function of the same values, list), except the one text
// that stays English in every language.
import type { Dict } from '../en';

export type LocaleDict = Omit<Dict, 'common'> & { common: Omit<Dict['common'], 'audioUnavailable'> };
