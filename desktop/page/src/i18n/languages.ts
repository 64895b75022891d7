// The interface languages (settings, model manager, cloning, OCR) and the
// speech languages (voice library filter): code, English name, own name.

export interface LanguageEntry {
  code: string;
  english: string;
  native: string;
}

const row = (code: string, english: string, native: string): LanguageEntry => ({ code, english, native });

export const UI_LANGUAGES: readonly LanguageEntry[] = [
  row('en', 'English', 'English'),
  row('fr', 'French', 'Français'),
  row('de', 'German', 'Deutsch'),
  row('pt', 'Portuguese', 'Português'),
  row('es', 'Spanish', 'Español'),
  row('it', 'Italian', 'Italiano'),
  row('nl', 'Dutch', 'Nederlands'),
  row('ru', 'Russian', 'Русский'),
  row('zh', 'Chinese', '简体中文'),
  row('zh-Hant', 'Chinese (Traditional)', '繁體中文'),
  row('ja', 'Japanese', '日本語'),
  row('ko', 'Korean', '한국어'),
  row('hi', 'Hindi', 'हिन्दी'),
  row('pl', 'Polish', 'Polski'),
  row('sv', 'Swedish', 'Svenska'),
  row('da', 'Danish', 'Dansk'),
  row('nb', 'Norwegian', 'Norsk'),
  row('tr', 'Turkish', 'Türkçe'),
  row('id', 'Indonesian', 'Bahasa Indonesia'),
];

export const SPEECH_LANGUAGES: readonly LanguageEntry[] = [
  row('en', 'English', 'English'),
  row('fr', 'French', 'Français'),
  row('de', 'German', 'Deutsch'),
  row('pt', 'Portuguese', 'Português'),
  row('es', 'Spanish', 'Español'),
  row('it', 'Italian', 'Italiano'),
  row('ru', 'Russian', 'Русский'),
  row('zh', 'Chinese', '简体中文'),
  row('zh-Hant', 'Chinese (Traditional)', '繁體中文'),
  row('ja', 'Japanese', '日本語'),
  row('ko', 'Korean', '한국어'),
  row('hi', 'Hindi', 'हिन्दी'),
  row('ar', 'Arabic', 'العربية'),
  row('vi', 'Vietnamese', 'Tiếng Việt'),
  row('id', 'Indonesian', 'Bahasa Indonesia'),
  row('ms', 'Malay', 'Bahasa Melayu'),
  row('tr', 'Turkish', 'Türkçe'),
  row('pl', 'Polish', 'Polski'),
  row('nl', 'Dutch', 'Nederlands'),
  row('sv', 'Swedish', 'Svenska'),
  row('nb', 'Norwegian', 'Norsk'),
  row('da', 'Danish', 'Dansk'),
  row('fi', 'Finnish', 'Suomi'),
  row('el', 'Greek', 'Ελληνικά'),
  row('he', 'Hebrew', 'עברית'),
  row('uk', 'Ukrainian', 'Українська'),
  row('cs', 'Czech', 'Čeština'),
  row('ro', 'Romanian', 'Română'),
  row('hu', 'Hungarian', 'Magyar'),
  row('ca', 'Catalan', 'Català'),
  row('sk', 'Slovak', 'Slovenčina'),
  row('bg', 'Bulgarian', 'Български'),
  row('hr', 'Croatian', 'Hrvatski'),
  row('lt', 'Lithuanian', 'Lietuvių'),
  row('sl', 'Slovenian', 'Slovenščina'),
  row('ta', 'Tamil', 'தமிழ்'),
  row('te', 'Telugu', 'తెలుగు'),
  row('bn', 'Bengali', 'বাংলা'),
  row('mr', 'Marathi', 'मराठी'),
  row('gu', 'Gujarati', 'ગુજરાતી'),
];

/** The dictionaries that exist (Thai has one but no entry in the settings list). */
export const DICTIONARY_LANGUAGES = [
  'en',
  'zh',
  'fr',
  'de',
  'pt',
  'es',
  'it',
  'ru',
  'ja',
  'ko',
  'hi',
  'pl',
  'sv',
  'da',
  'nb',
  'nl',
  'tr',
  'id',
  'th',
  'zh-Hant',
] as const;

/**
 * A language code's name in the interface language ("zh" named through the
 * "zh-Hans" names), else its English name, else the code itself.
 */
export function languageName(code: string | undefined, ui: string): string {
  if (!code) return '';
  const tag = code.replace(/_/g, '-');
  const uiTag = ui === 'zh' ? 'zh-Hans' : ui || 'en';
  for (const loc of [uiTag, 'en']) {
    try {
      const n = new Intl.DisplayNames([loc], { type: 'language' }).of(tag);
      if (n && n !== tag) return n;
    } catch {
      // An unknown code or locale: try the next.
    }
  }
  return code;
}
