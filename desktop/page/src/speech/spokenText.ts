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

// A note's own text is spoken without its label ("[^1]: The note." says "The
// note."); only the definitions added to make calls references are dropped:
// they start at `added` in the parsed text.
function plain(node: Nodes, added: number): string {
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
  const parts = kids.map((k) => plain(k, added));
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
  return plain(tree, added).trim();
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
