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

// Whether the item's text is set off from its marker by two blanks or more,
// or a tab: the aligned form in which converters (pandoc pads "1." to "1.  ")
// and writers of lists set items, and no sentence.
function alignedItem(src: string, item: Nodes): boolean {
  const start = item.position?.start.offset ?? 0;
  const kids = 'children' in item ? (item as Parents).children : [];
  const end = kids[0]?.position?.start.offset;
  return end !== undefined && /^\s*\d{1,9}[.)](?: {2}|\t)/.test(src.slice(start, end + 1));
}

// The column at which an item's text begins, counted from its marker.
function textColumn(item: Nodes): number | null {
  const start = item.position?.start.offset ?? 0;
  const kids = 'children' in item ? (item as Parents).children : [];
  const end = kids[0]?.position?.start.offset;
  return end === undefined ? null : end - start;
}

// Markdown reads any line that opens with "3." or "3)" as an ordered list's
// item: a date ("3. Mai 2024."), a year ("1984. The year…"), a club ("1. FC
// Köln"), and lines of them counting up are a chronicle or a diary as often
// as a list ("1996. The council…\n1997. The pier…", "1. Tag: Anreise"). A
// list beyond doubt is set off from its numbers as converters and writers of
// lists align them: every item by two blanks or a tab, or all at one column
// that one of them reaches so ("1.  " and "10. "). Its numbers are not
// spoken; any other ordered "list" is read as it is written.
function numbersAreWords(src: string, list: ListNode): boolean {
  if (!list.ordered) return false;
  const items = list.children;
  if (items.every((item) => alignedItem(src, item))) return false;
  if (!items.some((item) => alignedItem(src, item))) return true;
  const column = textColumn(items[0]);
  return !items.every((item) => textColumn(item) === column);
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

// The elements of HTML, as converted and pasted texts carry their tags.
const HTML_ELEMENTS =
  'a|abbr|acronym|address|area|article|aside|audio|b|base|basefont|bdi|bdo|big|blink|blockquote|body|br|' +
  'button|canvas|caption|center|cite|code|col|colgroup|data|datalist|dd|del|details|dfn|dialog|dir|div|dl|dt|' +
  'em|embed|fieldset|figcaption|figure|font|footer|form|frame|frameset|h[1-6]|head|header|hgroup|hr|html|i|' +
  'iframe|img|input|ins|kbd|label|legend|li|link|main|map|mark|marquee|menu|meta|meter|nav|nobr|noframes|' +
  'noscript|object|ol|optgroup|option|output|p|param|picture|pre|progress|q|rb|rp|rt|rtc|ruby|s|samp|script|' +
  'search|section|select|small|source|span|strike|strong|style|sub|summary|sup|svg|table|tbody|td|template|' +
  'textarea|tfoot|th|thead|time|title|tr|track|tt|u|ul|var|video|wbr';

// What reads as a tag: an element's opening or closing tag, a comment, or an
// address in angle brackets (an autolink, whose address is not read out).
// A "<" that opens none of these is a word of the text: a comparison ("< 5
// °C", "p < 0.05 … t > 2.1"), a quote mark ("<<Bonjour>>", ">>Morgen<<"), a
// placeholder ("<name of author>"), "<3".
const TAG = new RegExp(
  `<!--[\\s\\S]*?-->|</?(?:${HTML_ELEMENTS})(?=[\\s/>])(?:[^<>"']|"[^"]*"|'[^']*')*>|<[a-z][a-z0-9+.-]{1,31}:[^\\s<>]*>|<[^\\s<>@]+@[^\\s<>@]+\\.[^\\s<>@]+>`,
  'gi',
);

function clean(text: string, brackets: boolean): string {
  // What is left of "<" after the tags is escaped: Markdown would read
  // "<name of author>" as raw HTML and drop it.
  let t = text.replace(TAG, ' ').replace(/</g, '\\<');
  t = markdownToPlain(defineFootnotes(t), t.length).replace(/\\</g, '<');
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
