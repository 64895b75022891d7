// Turns a cell's Markdown text into the plain text that is spoken.
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfm } from 'micromark-extension-gfm';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { frontmatter } from 'micromark-extension-frontmatter';
import { frontmatterFromMarkdown } from 'mdast-util-frontmatter';
import type { Nodes, Parents } from 'mdast';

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

/** Cleaning steps after the bracket removal: tags, Markdown, spaces and rules. */
export function stripMarkdown(text: string): string {
  let t = text.replace(/<[^>]*>/g, ' ');
  t = markdownToPlain(t);
  t = t.replace(/\u00a0/g, ' ');
  t = t.replace(DECORATION_RUN, ' ');
  t = t.replace(/ {2,}/g, ' ');
  return t.trim();
}

export function cleanTextForSpeech(text: string): string {
  return stripMarkdown(stripOcrBrackets(text));
}
