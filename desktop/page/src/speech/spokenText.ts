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

const DROPPED = new Set([
  'code',
  'table',
  'html',
  'definition',
  'footnoteDefinition',
  'footnoteReference',
  'thematicBreak',
  'yaml',
  'toml',
]);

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

function plain(node: Nodes): string {
  if (DROPPED.has(node.type)) return '';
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
  const parts = kids.map(plain);
  // Blocks are kept on lines of their own so that words of neighbouring paragraphs never fuse.
  if (kids.some((k) => BLOCK_LEVEL.has(k.type))) return parts.filter((p) => p !== '').join('\n');
  return parts.join('');
}

export function markdownToPlain(text: string): string {
  const tree = fromMarkdown(text, {
    extensions: [gfm(), frontmatter(['yaml', 'toml'])],
    mdastExtensions: [gfmFromMarkdown(), frontmatterFromMarkdown(['yaml', 'toml'])],
  });
  return plain(tree).trim();
}

const DECORATION_RUN = /[.·…\-_=~─━═]{3,}/g;

function clean(text: string, brackets: boolean): string {
  let t = text.replace(/<[^>]*>/g, ' ');
  t = markdownToPlain(t);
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
