// Voice design's pure rules: the languages of both forms, the Ostrel
// attribute instruction, the requests' speech texts and the design engines.
import type { Dict } from '../i18n';
import { modelSupports } from '../library/rules';
import type { Manifest } from '../bridge/types';
import { UI_LANGUAGES } from '../i18n/languages';
import { DESIGN_EXAMPLES, FINE_TUNING_EXAMPLES, OSTREL_SPEECH_TEXT, type Examples, type Preset } from './examples';

export interface DesignLanguage {
  label: string;
  own: string;
  code: string;
}

const lang = (label: string, own: string, code: string): DesignLanguage => ({ label, own, code });

/** The Qwen3 form's and fine-tuning's 11 languages. */
export const QWEN_LANGUAGES: readonly DesignLanguage[] = [
  lang('English', 'English', 'en'),
  lang('French', 'Français', 'fr'),
  lang('German', 'Deutsch', 'de'),
  lang('Portuguese', 'Português', 'pt'),
  lang('Spanish', 'Español', 'es'),
  lang('Italian', 'Italiano', 'it'),
  lang('Russian', 'Русский', 'ru'),
  lang('Chinese', '中文', 'zh'),
  lang('Chinese (Traditional)', '繁體中文', 'zh-Hant'),
  lang('Japanese', '日本語', 'ja'),
  lang('Korean', '한국어', 'ko'),
];

/** The Ostrel form's 19 languages: the interface languages. */
export const OSTREL_LANGUAGES: readonly DesignLanguage[] = UI_LANGUAGES.map((l) => lang(l.english, l.native, l.code));

/** Qwen3 request language: the code, zh-Hant sent as zh, unknown labels as en. */
export function qwenRequestLanguage(label: string): string {
  const l = QWEN_LANGUAGES.find((x) => x.label === label);
  if (!l) return 'en';
  return l.code === 'zh-Hant' ? 'zh' : l.code;
}

/** Qwen3 stored language: zh as zh-cn, zh-Hant as zh-tw, unknown labels lower-cased. */
export function qwenStoredLanguage(label: string): string {
  const l = QWEN_LANGUAGES.find((x) => x.label === label);
  if (!l) return label.toLowerCase();
  if (l.code === 'zh') return 'zh-cn';
  if (l.code === 'zh-Hant') return 'zh-tw';
  return l.code;
}

/** The Ostrel code of a label; a label outside the list is used as it is. */
export function ostrelCode(label: string): string {
  return OSTREL_LANGUAGES.find((x) => x.label === label)?.code ?? label;
}

/** The form's starting label: the interface language's when listed, else English. */
export function startingLabel(list: readonly DesignLanguage[], ui: string): string {
  return list.find((x) => x.code === ui)?.label ?? 'English';
}

export function ostrelSpeechText(label: string): string {
  return OSTREL_SPEECH_TEXT[label] ?? OSTREL_SPEECH_TEXT.English;
}

export function examplesFor(table: Record<string, Examples>, label: string): Examples {
  return table[label] ?? table.English;
}

/** The Qwen3 design request: the voice language's speech text and request language. */
export function qwenDesignBody(label: string, instruct: string) {
  return {
    engine: 'qwen3',
    text: examplesFor(DESIGN_EXAMPLES, label).text,
    instruct,
    count: 3,
    language: qwenRequestLanguage(label),
  };
}

/** The fine-tuning presets: those of the interface language, English when it has none. */
export function fineTuningPresets(ui: string): Preset[] {
  return examplesFor(FINE_TUNING_EXAMPLES, startingLabel(QWEN_LANGUAGES, ui)).presets;
}

/** The fine-tuning request: the voice language's speech text, whatever the interface language. */
export function fineTuningBody(label: string, instruct: string, speaker: string | null): Record<string, unknown> {
  const body: Record<string, unknown> = {
    text: examplesFor(FINE_TUNING_EXAMPLES, label).text,
    instruct,
    count: 3,
    language: qwenRequestLanguage(label),
  };
  if (speaker) body.speaker = speaker;
  return body;
}

// ---- Ostrel attributes -------------------------------------------------------

export interface OstrelAttributes {
  language: string; // label
  gender: 'male' | 'female';
  age: string;
  pitch: string;
  style: 'normal' | 'whisper';
  accent: string;
  dialect: string;
}

export const AGES = ['', 'child', 'teenager', 'young adult', 'middle-aged', 'elderly'] as const;
export const PITCHES = ['', 'very low pitch', 'low pitch', 'moderate pitch', 'high pitch', 'very high pitch'] as const;
export const ACCENTS = [
  '',
  'american accent',
  'british accent',
  'australian accent',
  'chinese accent',
  'canadian accent',
  'indian accent',
  'korean accent',
  'portuguese accent',
  'russian accent',
  'japanese accent',
] as const;
export const DIALECTS = [
  '',
  '河南话',
  '陕西话',
  '四川话',
  '贵州话',
  '云南话',
  '桂林话',
  '济南话',
  '石家庄话',
  '甘肃话',
  '宁夏话',
  '青岛话',
  '东北话',
] as const;

export const DEFAULT_ATTRIBUTES: Omit<OstrelAttributes, 'language'> = {
  gender: 'female',
  age: '',
  pitch: '',
  style: 'normal',
  accent: '',
  dialect: '',
};

export const offersAccent = (label: string) => label === 'English';
export const offersDialect = (label: string) => label === 'Chinese' || label === 'Chinese (Traditional)';

/** The instruction's items: gender, age, pitch, whisper, then the accent (English) or dialect (Chinese). */
export function instructionItems(a: OstrelAttributes): string[] {
  const items = [a.gender, a.age, a.pitch, a.style === 'whisper' ? 'whisper' : ''];
  if (offersAccent(a.language)) items.push(a.accent);
  if (offersDialect(a.language)) items.push(a.dialect);
  return items.filter((x) => x !== '');
}

export function ostrelInstruction(a: OstrelAttributes): string {
  return instructionItems(a).join(', ');
}

const AGE_KEYS: Record<string, keyof Dict['voiceDesign']['lumra']> = {
  child: 'ageChild',
  teenager: 'ageTeenager',
  'young adult': 'ageYoungAdult',
  'middle-aged': 'ageMiddleAged',
  elderly: 'ageElderly',
};
const PITCH_KEYS: Record<string, keyof Dict['voiceDesign']['lumra']> = {
  'very low pitch': 'pitchVeryLow',
  'low pitch': 'pitchLow',
  'moderate pitch': 'pitchModerate',
  'high pitch': 'pitchHigh',
  'very high pitch': 'pitchVeryHigh',
};
const ACCENT_KEYS = [
  'accentAmerican',
  'accentBritish',
  'accentAustralian',
  'accentChinese',
  'accentCanadian',
  'accentIndian',
  'accentKorean',
  'accentPortuguese',
  'accentRussian',
  'accentJapanese',
] as const;
const DIALECT_KEYS = [
  'dialectHenan',
  'dialectShaanxi',
  'dialectSichuan',
  'dialectGuizhou',
  'dialectYunnan',
  'dialectGuilin',
  'dialectJinan',
  'dialectShijiazhuang',
  'dialectGansu',
  'dialectNingxia',
  'dialectQingdao',
  'dialectDongbei',
] as const;

/** An attribute value's label ("" is "Auto"). */
export function attributeLabel(value: string, t: Dict): string {
  const l = t.voiceDesign.lumra;
  if (value === '') return l.auto;
  if (value === 'male') return l.genderMale;
  if (value === 'female') return l.genderFemale;
  if (value === 'normal') return l.normal;
  if (value === 'whisper') return l.whisper;
  if (AGE_KEYS[value]) return l[AGE_KEYS[value]] as string;
  if (PITCH_KEYS[value]) return l[PITCH_KEYS[value]] as string;
  const a = ACCENTS.indexOf(value as (typeof ACCENTS)[number]);
  if (a > 0) return l[ACCENT_KEYS[a - 1]];
  const d = DIALECTS.indexOf(value as (typeof DIALECTS)[number]);
  if (d > 0) return l[DIALECT_KEYS[d - 1]];
  return value;
}

/** The result's description: the labels of the instruction's items joined by " · ". */
export function ostrelSummary(a: OstrelAttributes, t: Dict): string {
  return instructionItems(a)
    .map((v) => attributeLabel(v, t))
    .join(' · ');
}

/** Tags stored with a saved Ostrel voice: the items, with female/male capitalised. */
export function ostrelTags(a: OstrelAttributes): string[] {
  return instructionItems(a).map((v) => (v === 'female' ? 'Female' : v === 'male' ? 'Male' : v));
}

// ---- engines -----------------------------------------------------------------

export function familyLabel(id: string): string {
  if (id.startsWith('qwen3-tts')) return 'Qwen3';
  if (id.startsWith('ostrel')) return 'Ostrel';
  return id;
}

const featureOff = (manifest: Manifest | null, id: string, feature: string) =>
  manifest?.models?.[id]?.features?.[feature] === false;

/** Engine keys other than "system" whose model does not turn `feature` off, in map order. */
export function featureEngines(engines: Record<string, string>, manifest: Manifest | null, feature: string): string[] {
  return Object.keys(engines).filter((k) => k !== 'system' && !featureOff(manifest, k, feature));
}

/** Labels of the running models that lack `feature` ("macOS"-style name for "system"). */
export function modelsLacking(
  engines: Record<string, string>,
  manifest: Manifest | null,
  feature: string,
  nativeName: string,
): string {
  return Object.keys(engines)
    .filter((k) => k === 'system' || featureOff(manifest, k, feature))
    .map((k) => (k === 'system' ? nativeName : (manifest?.models?.[k]?.label ?? k)))
    .join(' / ');
}

/** The manifest's models that offer `feature`: ids and labels. */
export function modelsOffering(manifest: Manifest | null, feature: string): { id: string; label: string }[] {
  if (!manifest?.models) return [];
  return Object.entries(manifest.models)
    .filter(([, m]) => m.features?.[feature] === true)
    .map(([id, m]) => ({ id, label: m.label ?? id }));
}

/** The design engine to use: the remembered one while valid, else a Qwen3 one for the language, else the first. */
export function chooseDesignEngine(
  designEngines: readonly string[],
  remembered: string | null,
  manifest: Manifest | null,
  ui: string,
): string | null {
  if (remembered && designEngines.includes(remembered)) return remembered;
  const qwen = designEngines.find((e) => e.startsWith('qwen3') && modelSupports(manifest?.models?.[e]?.languages, ui));
  return qwen ?? designEngines[0] ?? null;
}
