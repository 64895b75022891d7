// Turns a cell's Markdown text into the plain text that is spoken.
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfm } from 'micromark-extension-gfm';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { frontmatter } from 'micromark-extension-frontmatter';
import { frontmatterFromMarkdown } from 'mdast-util-frontmatter';
import type { Nodes, Parents } from 'mdast';

/** Removes every "[", "]" and "\": recognised text (OCR) is full of stray brackets. */
export function stripOcrBrackets(text: string): string {
  return text.replace(/[[\]\\]/g, '');
}

const DROPPED = new Set(['code', 'table', 'html', 'definition', 'footnoteReference', 'thematicBreak', 'yaml', 'toml']);

const BLOCK_LEVEL = new Set([
  'paragraph',
  'heading',
  'blockquote',
  'list',
  'listItem',
  'code',
  'table',
  'thematicBreak',
  'definition',
  'footnoteDefinition',
  'yaml',
  'toml',
]);

type ListNode = Extract<Nodes, { type: 'list' }>;

// The number an item of an ordered list is written with, as the source has it.
function itemNumber(src: string, item: Nodes): number | null {
  const m = /^\s*(\d{1,9})[.)]/.exec(src.slice(item.position?.start.offset ?? 0));
  return m ? Number(m[1]) : null;
}

// Whether the item's text is set off from its marker by two blanks or more,
// or a tab: the aligned form in which converters (pandoc pads "1." to "1.  ")
// and writers of lists set items, and no sentence.
function alignedItem(src: string, item: Nodes): boolean {
  const start = item.position?.start.offset ?? 0;
  const kids = 'children' in item ? (item as Parents).children : [];
  const end = kids[0]?.position?.start.offset;
  return end !== undefined && /^\s*\d{1,9}[.)](?: {2}|\t)/.test(src.slice(start, end + 1));
}

// Markdown reads any paragraph that opens with "3." or "3)" as an ordered
// list: a date ("3. Mai 2024."), a year ("1984. The year…"), a club ("1. FC
// Köln"). A list is one of two items or more whose numbers count up, or
// repeat one number as lazily numbered lists do, or an item set off from its
// number as lists are aligned; its numbers are not spoken. Any other ordered
// "list" keeps the number it opens with.
function numbersAreWords(src: string, list: ListNode): boolean {
  if (!list.ordered) return false;
  if (list.children.length < 2) return !list.children.some((item) => alignedItem(src, item));
  const nums = list.children.map((item) => itemNumber(src, item));
  const first = nums[0];
  if (first === null) return false;
  return !nums.every((n, i) => n === first + i) && !nums.every((n) => n === first);
}

// The marker an item opens with ("3.", "12)"), as the source has it.
function itemMarker(src: string, item: Nodes): string {
  const start = item.position?.start.offset ?? 0;
  const kids = 'children' in item ? (item as Parents).children : [];
  const end = kids[0]?.position?.start.offset ?? item.position?.end.offset ?? start;
  return src.slice(start, end).trim();
}

// A note's own text is spoken without its label ("[^1]: The note." says "The
// note."); only the definitions added to make calls references are dropped:
// they start at `added` in the parsed text `src`.
function plain(node: Nodes, added: number, src: string, keepMarker = false): string {
  if (DROPPED.has(node.type)) return '';
  if (node.type === 'footnoteDefinition' && (node.position?.start.offset ?? 0) >= added) return '';
  switch (node.type) {
    case 'text':
    case 'inlineCode':
      return node.value;
    case 'break':
      return '\n';
    case 'image':
      return node.alt || node.title || '';
    case 'imageReference':
      return node.alt || '';
    default:
      break;
  }
  if (!('children' in node)) return '';
  const kids = (node as Parents).children as Nodes[];
  const markers = node.type === 'list' && numbersAreWords(src, node);
  const parts = kids.map((k) => plain(k, added, src, markers));
  if (keepMarker && node.type === 'listItem') {
    const marker = itemMarker(src, node);
    if (parts.length === 0) return marker;
    parts[0] = `${marker} ${parts[0]}`;
  }
  // Blocks are kept on lines of their own so that words of neighbouring paragraphs never fuse.
  if (kids.some((k) => BLOCK_LEVEL.has(k.type))) return parts.filter((p) => p !== '').join('\n');
  return parts.join('');
}

/** The plain text of Markdown; footnote definitions from offset `added` on are not spoken. */
export function markdownToPlain(text: string, added = Infinity): string {
  const tree = fromMarkdown(text, {
    extensions: [gfm(), frontmatter(['yaml', 'toml'])],
    mdastExtensions: [gfmFromMarkdown(), frontmatterFromMarkdown(['yaml', 'toml'])],
  });
  return plain(tree, added, text).trim();
}

const DECORATION_RUN = /[.·…\-_=~─━═]{3,}/g;

// A footnote call ("[^1]") is only read as one where its note is defined, and
// a document's notes sit in paragraphs of their own. Labels are held to
// characters that always make a valid definition.
const FOOTNOTE_CALL = /\[\^([\p{L}\p{N}_-]{1,64})\]/gu;

/** The text with a definition for each footnote it calls: the calls are then footnote references. */
function defineFootnotes(text: string): string {
  const labels = new Set(Array.from(text.matchAll(FOOTNOTE_CALL), (m) => m[1]));
  if (labels.size === 0) return text;
  return `${text}\n\n${Array.from(labels, (l) => `[^${l}]: -`).join('\n\n')}`;
}

// Marks of notes that a voice would read out: the back-link that ends a note
// ("↩︎", "arrow"), a superscript number called from a word or after
// punctuation ("claim¹", "superscript one") and one that opens a note's line.
// A superscript after a digit or a one- or two-letter symbol is a power
// ("10⁶", "m²", "mc²") and stays.
const NOTE_MARKS =
  /\u21a9[\ufe0e\ufe0f]?|(?<=\p{L}{3}|[.,;:!?)\]’”»"'…])[⁰¹²³⁴-⁹]+(?:[,\-–][⁰¹²³⁴-⁹]+)*|(?<=^|\n)[⁰¹²³⁴-⁹]+(?= )/gu;

function clean(text: string, brackets: boolean): string {
  let t = text.replace(/<[^>]*>/g, ' ');
  t = markdownToPlain(defineFootnotes(t), t.length);
  t = t.replace(NOTE_MARKS, '');
  if (brackets) t = stripOcrBrackets(t);
  t = t.replace(/\u00a0/g, ' ');
  t = t.replace(DECORATION_RUN, ' ');
  t = t.replace(/ {2,}/g, ' ');
  return t.trim();
}

/** Tags, Markdown, spaces and rules: the cleaning without the bracket removal. */
export function stripMarkdown(text: string): string {
  return clean(text, false);
}

/**
 * The text that is spoken. Brackets go only after the Markdown is read: a
 * link keeps its text and loses its address, and brackets that are no
 * Markdown (as recognised text has them) are still removed.
 */
export function cleanTextForSpeech(text: string): string {
  return clean(text, true);
}

/**
 * A script cue as script mode speaks it: a stage direction in "(…)" or "（…）"
 * that opens the cue is not read aloud ("(laughs) Hi" says "Hi"), though it
 * stays in the cue's text. An empty pair, or one that is not closed, is no
 * direction.
 */
export function withoutStageDirection(text: string): string {
  const t = text.trim();
  for (const [open, close] of [
    ['（', '）'],
    ['(', ')'],
  ]) {
    if (!t.startsWith(open)) continue;
    const end = t.indexOf(close, open.length);
    if (end <= open.length) break;
    return t.slice(end + close.length).trim();
  }
  return text;
}
