// How a voice is shown: tag names, gender, cover, engine label and language.
import type { Dict } from '../i18n';
import { ttsFilePrefix } from '../bridge/endpoint';
import { attributeLabel } from '../design/rules';

/** A tag in the interface language; unknown tags are shown unchanged. */
export function tagLabel(tag: string, t: Dict): string {
  const lower = tag.toLowerCase();
  if (lower === 'male' || lower === 'female' || lower === 'neutral') return t.voiceLibrary[lower];
  if (lower === '') return tag;
  // Design attributes saved as tags (age, pitch, accent, dialect, style).
  const label = attributeLabel(lower, t);
  return label === lower ? tag : label;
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
  return name ? t.voiceLibrary.engine(name) : e;
}
