// The voice library's pure rules: cards made from catalogue voices, covers,
// language matching and the offered filter languages.
import { SPEECH_LANGUAGES, type LanguageEntry } from '../i18n/languages';
import { type Voice, type Manifest } from '../bridge/types';
import { languageName } from '../i18n/languages';
import type { Dict } from '../i18n';

export type Category = 'project' | 'designed' | 'system' | 'kokoro' | 'ostrel' | 'native' | 'usually';

export const CATEGORIES: readonly Category[] = [
  'project',
  'designed',
  'system',
  'kokoro',
  'ostrel',
  'native',
  'usually',
];

/** The engine behind a category's empty state. */
export const CATEGORY_ENGINE: Partial<Record<Category, { id: string; name: string }>> = {
  system: { id: 'qwen3', name: 'Qwen3-TTS' },
  kokoro: { id: 'kokoro', name: 'Kokoro' },
  ostrel: { id: 'ostrel', name: 'Ostrel' },
};

/** What narrows a category's list: the search text and the language and gender filters. */
export interface ListFilters {
  search: string;
  langFilter: string;
  gender: string;
}

/**
 * The text of an empty list: that nothing matches while a search or filter
 * narrows it, else that the category has no voices yet and how voices get there.
 */
export function emptyListTexts(
  category: Category,
  filters: ListFilters,
  t: Dict['voiceLibrary'],
): { title: string; hint: string } {
  if (filters.search.trim() !== '' || filters.langFilter !== '' || filters.gender !== 'all')
    return { title: t.noVoicesFound, hint: t.noVoicesHint };
  const hints: Partial<Record<Category, string>> = {
    project: t.projectEmptyHint,
    usually: t.usuallyEmptyHint,
    designed: t.designedEmptyHint,
  };
  return { title: t.noVoicesYet, hint: hints[category] ?? '' };
}

/** Categories whose language filter starts at the interface language. */
export const ENGINE_CATEGORIES: ReadonlySet<string> = new Set(['system', 'native', 'kokoro', 'ostrel']);

export const DESIGNED_KINDS: ReadonlySet<string> = new Set(['design', 'custom', 'clone']);

export function isDesignedKind(voiceType: string | undefined): boolean {
  return DESIGNED_KINDS.has(voiceType ?? '');
}

export interface VoiceCard {
  id: string;
  name: string;
  lang: string;
  language: string;
  avatar: string;
  localCoverPath: string;
  gender: 'Female' | 'Male';
  tags: string[];
  styles: string[];
  description: string;
  previewUrl?: string;
  hasPreview: boolean;
  previewExists: boolean;
  voiceType: string;
  engine: string;
  isUsually: boolean;
}

/** avatar / localCoverPath of a stored cover (see the card rules). */
export function coverFields(cover: string | undefined, filePrefix: string): { avatar: string; localCoverPath: string } {
  const c = cover ?? '';
  if (c === '') return { avatar: '', localCoverPath: '' };
  if ([...c].length <= 4 && !/[/.\\]/.test(c) && !c.startsWith('http')) return { avatar: c, localCoverPath: '' };
  if (c.startsWith('/') || /^[A-Za-z]:\\/.test(c)) return { avatar: '', localCoverPath: c };
  if (c.startsWith('http')) return { avatar: c, localCoverPath: '' };
  return { avatar: filePrefix + c, localCoverPath: '' };
}

export function makeCard(v: Voice, ui: string, filePrefix: string): VoiceCard {
  const tags = Array.isArray(v.tags) ? v.tags.filter((x): x is string => typeof x === 'string') : [];
  const styles = Array.isArray(v.styles)
    ? (v.styles as unknown[]).filter((x): x is string => typeof x === 'string')
    : [];
  return {
    id: v.key,
    name: v.name ?? '',
    lang: v.lang ?? '',
    language: languageName(v.lang ?? '', ui),
    ...coverFields(v.cover, filePrefix),
    gender: tags.includes('Female') ? 'Female' : 'Male',
    tags,
    styles,
    description: v.prompt ?? '',
    previewUrl: v.preview_url || undefined,
    hasPreview: !!v.has_preview,
    previewExists: !!v.preview_exists,
    voiceType: v.type ?? '',
    engine: v.engine || 'qwen3',
    isUsually: !!v.is_usually,
  };
}

/** Adds "_t=<stamp>" to http avatars so that a changed cover is fetched anew. */
export function withRefreshStamp(avatar: string, stamp: number): string {
  if (!avatar.startsWith('http')) return avatar;
  return avatar + (avatar.includes('?') ? '&' : '?') + '_t=' + stamp;
}

const TRADITIONAL = new Set(['zh-tw', 'zh-hk', 'zh-mo', 'zh']);

/** Whether a voice language matches a filter code ("" matches everything). */
export function languageMatches(voiceLang: string | undefined, filter: string): boolean {
  if (filter === '') return true;
  const v = (voiceLang ?? '').toLowerCase().replace(/_/g, '-');
  if (v === '') return false;
  if (filter === 'zh-Hant') return TRADITIONAL.has(v);
  if (filter === 'zh') return (v === 'zh' || v.startsWith('zh-')) && (v === 'zh' || !TRADITIONAL.has(v));
  return v.startsWith(filter.toLowerCase());
}

/** The filter languages offered for the codes a category answers (all 40 when none). */
export function offeredLanguages(codes: readonly string[] | null | undefined): readonly LanguageEntry[] {
  if (!codes || codes.length === 0) return SPEECH_LANGUAGES;
  const bases = new Set(codes.map((c) => c.split(/[-_]/)[0].toLowerCase()));
  const traditional = codes.some((c) => TRADITIONAL.has(c.toLowerCase().replace(/_/g, '-')));
  const out: LanguageEntry[] = SPEECH_LANGUAGES.filter((l) => l.code !== 'zh-Hant' && bases.has(l.code.toLowerCase()));
  if (out.length === 0) return SPEECH_LANGUAGES;
  if (traditional) {
    const hant = SPEECH_LANGUAGES.find((l) => l.code === 'zh-Hant')!;
    const zh = out.findIndex((l) => l.code === 'zh');
    if (zh >= 0) out.splice(zh + 1, 0, hant);
    else out.push(hant);
  }
  return out;
}

/** Local search of the loaded lists: name, tag, style or language text contains q. */
export function matchesSearch(card: VoiceCard, q: string): boolean {
  const needle = q.toLowerCase();
  return [card.name, card.language, ...card.tags, ...card.styles].some((s) => s.toLowerCase().includes(needle));
}

/** A language matches a model's list when the list holds its code; zh-Hant counts as zh. */
export function modelSupports(languages: readonly string[] | undefined, code: string): boolean {
  const c = code === 'zh-Hant' ? 'zh' : code;
  return (languages ?? []).includes(c);
}

/** Labels of the manifest's models that support a language (and pass `runsHere`, when given). */
export function modelsSupporting(
  manifest: Manifest | null,
  code: string,
  runsHere: (id: string) => boolean = () => true,
): string[] {
  if (!manifest?.models) return [];
  return Object.entries(manifest.models)
    .filter(([id, m]) => modelSupports(m.languages, code) && runsHere(id))
    .map(([id, m]) => m.label ?? id);
}

/** The 12 preset covers offered by the cover picker. */
export const PRESET_AVATARS: readonly string[] = Array.from(
  { length: 12 },
  (_, i) => `avatars/avatar-${String(i + 1).padStart(2, '0')}.png`,
);

export const COVER_TYPES: ReadonlySet<string> = new Set(['image/jpeg', 'image/png', 'image/webp']);
