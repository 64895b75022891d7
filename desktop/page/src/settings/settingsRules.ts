// Rules of the settings dialogs: hotkey capture, the maker's page addresses,
// the update notice's description and the shown audio format.
import type { KeyLike } from './hotkeys';

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

/**
 * The combination of a key press while capturing: null for a modifier alone;
 * modifiers in the order Ctrl, Cmd, Alt, Shift, then "Space", a single
 * character upper-cased, or the key's name ("Enter", "F5").
 */
export function comboOf(e: KeyLike): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.metaKey) parts.push('Cmd');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  const key = e.key === ' ' || e.code === 'Space' ? 'Space' : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  parts.push(key);
  return parts.join('+');
}

/**
 * A stored combination as the interface language labels its keys: "Shift+D"
 * reads "Umschalt+D" in German. Parts without a name of their own (letters,
 * "Alt", "Enter") stay as stored; a "+" key after a modifier stays a key.
 */
export function comboLabel(combo: string, keys: Readonly<Record<string, string>>): string {
  return combo
    .split(/\+(?=.)/)
    .map((part) => (Object.hasOwn(keys, part.toLowerCase()) ? keys[part.toLowerCase()] : part))
    .join('+');
}

/** The hotkey other than `id` that already holds `combo`, or null. */
export function conflictOf(id: string, combo: string, current: Record<string, string>): string | null {
  for (const [other, c] of Object.entries(current)) if (other !== id && c === combo) return other;
  return null;
}

/** The conflict toast, in English whatever the interface language. */
export function conflictText(combo: string, label: string): string {
  return `"${combo}" is already assigned to "${label}"`;
}

export const SITE = 'https://pellumi.ai';

/** The language segment of the maker's pages ("" for English). */
export function siteSegment(language: string): string {
  if (language === 'en' || language === '') return '';
  return { 'zh-Hant': 'zh-tw', ja: 'jp', ko: 'kr' }[language] ?? language;
}

export function downloadPage(language: string): string {
  const seg = siteSegment(language);
  return seg ? `${SITE}/${seg}/text-to-speech-app` : `${SITE}/text-to-speech-app`;
}

export function websiteAddress(language: string): string {
  return siteSegment(language) ? downloadPage(language) : `${SITE}/`;
}

export type NoticeLine = { kind: 'heading' | 'item'; text: string };

/** Release notes as headings ("1. New") and items ("* Faster" or any other line). */
export function noticeLines(description: string): NoticeLine[] {
  const out: NoticeLine[] = [];
  for (const raw of description.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    if (/^\d+\. /.test(line)) out.push({ kind: 'heading', text: line });
    else if (line.startsWith('* ')) out.push({ kind: 'item', text: line.slice(2) });
    else out.push({ kind: 'item', text: line });
  }
  return out;
}

/** Only web addresses are opened in the browser. */
export function isWebAddress(url: string): boolean {
  return /^https?:\/\/[^\s]+$/i.test(url.trim());
}

/** The format shown chosen: a stored value outside the three choices shows "wav". */
export function shownAudioFormat(stored: string): 'wav' | 'mp3' | 'm4a' {
  return stored === 'mp3' || stored === 'm4a' ? stored : 'wav';
}
