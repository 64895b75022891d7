// How a voice is shown: tag names, gender, cover, engine label and language.
import type { Dict } from '../i18n';
import { ttsFilePrefix } from '../bridge/endpoint';

const DIALECTS = [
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
];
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

function tagTable(t: Dict): Record<string, string> {
  const l = t.voiceDesign.lumra;
  const table: Record<string, string> = {
    male: t.voiceLibrary.male,
    female: t.voiceLibrary.female,
    neutral: t.voiceLibrary.neutral,
    child: l.ageChild,
    teenager: l.ageTeenager,
    'young adult': l.ageYoungAdult,
    'middle-aged': l.ageMiddleAged,
    elderly: l.ageElderly,
    'very low pitch': l.pitchVeryLow,
    'low pitch': l.pitchLow,
    'moderate pitch': l.pitchModerate,
    'high pitch': l.pitchHigh,
    'very high pitch': l.pitchVeryHigh,
    whisper: l.whisper,
    'american accent': l.accentAmerican,
    'british accent': l.accentBritish,
    'australian accent': l.accentAustralian,
    'chinese accent': l.accentChinese,
    'canadian accent': l.accentCanadian,
    'indian accent': l.accentIndian,
    'korean accent': l.accentKorean,
    'portuguese accent': l.accentPortuguese,
    'russian accent': l.accentRussian,
    'japanese accent': l.accentJapanese,
  };
  DIALECTS.forEach((d, i) => (table[d] = l[DIALECT_KEYS[i]]));
  return table;
}

/** A tag in the interface language; unknown tags are shown unchanged. */
export function tagLabel(tag: string, t: Dict): string {
  const table = tagTable(t);
  return table[tag.toLowerCase()] ?? table[tag] ?? tag;
}

const GENDERS = new Set(['male', 'female', 'neutral']);

export function isGenderTag(tag: string): boolean {
  return GENDERS.has(tag.toLowerCase());
}

/** The first "male" or "female" tag, lowercased, or null. */
export function genderOf(tags: readonly string[] | null | undefined): 'male' | 'female' | null {
  for (const tag of tags ?? []) {
    const l = tag.toLowerCase();
    if (l === 'male' || l === 'female') return l;
  }
  return null;
}

export type Cover =
  { kind: 'none' } | { kind: 'symbol'; text: string } | { kind: 'local'; path: string } | { kind: 'url'; url: string };

const WEB = /^(https?:|data:|blob:)/i;

export function coverOf(cover: string | null | undefined, base?: string): Cover {
  const c = (cover ?? '').trim();
  if (!c) return { kind: 'none' };
  if (WEB.test(c)) return { kind: 'url', url: c };
  if ([...c].length <= 4 && !/[/\\.]/.test(c)) return { kind: 'symbol', text: c };
  if (c.startsWith('/') || /^[A-Za-z]:\\/.test(c)) {
    // Only pictures are read from the disk; any other file is not a cover.
    return /\.(png|jpe?g|webp)$/i.test(c) ? { kind: 'local', path: c } : { kind: 'none' };
  }
  return { kind: 'url', url: ttsFilePrefix(base) + c.replace(/^\/+/, '') };
}

const ENGINE_NAMES: Record<string, string> = { qwen3: 'Qwen3-TTS', kokoro: 'Kokoro', ostrel: 'Ostrel' };

/** "<engine> engine"; the operating system's voices carry the platform's name. */
export function engineLabel(engine: string | undefined, t: Dict, platform = 'linux'): string {
  const e = engine ?? '';
  const name = e === 'system' ? (platform === 'windows' ? 'Windows' : t.voiceLibrary.native) : ENGINE_NAMES[e];
  return name ? `${name} ${t.voiceLibrary.engine}` : e;
}

/** A voice language named in the interface language, else English, else the code. */
export function voiceLanguageName(code: string | undefined, ui: string): string {
  if (!code) return '';
  const tag = code.replace(/_/g, '-');
  const uiTag = ui === 'zh' ? 'zh-Hans' : ui;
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
