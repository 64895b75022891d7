// Rich editing of one cell's Markdown text; reports the Markdown of every change.
// Also the read-only view of a cell that has no editor, drawn from the same schema.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { EditorContent, useEditor } from '@tiptap/react';
import { createDocument, Editor } from '@tiptap/core';
import { DOMSerializer, type Node as ProseMirrorNode } from '@tiptap/pm/model';
import StarterKit from '@tiptap/starter-kit';
import { renderTableToMarkdown, Table, TableCell, TableHeader, TableRow } from '@tiptap/extension-table';
import { Markdown } from '@tiptap/markdown';

/** One row of the library's table Markdown in the compact form, without the padding of its columns. */
function compactRow(line: string, separator: boolean): string {
  // The library writes "| " + cells joined with " | " + " |"; a pipe inside a cell is always escaped.
  const cells = line
    .slice(2, -2)
    .split(' | ')
    .map((c) => (separator ? c.trim().replace(/-+/, '---') : c.trim()));
  return `| ${cells.join(' | ')} |`;
}

// Imports store tables as Markdown pipe tables; without table nodes the parser
// would drop them, and the first edit would store what is left. Tables are
// written in the compact form that imports store ("| a | b |" rows, "| --- |"
// under the header): the library pads every column to its widest cell, so one
// edit would rewrite every row and a long cell would add spaces by the hundred.
const CellTable = Table.extend({
  renderMarkdown: (node, h) =>
    renderTableToMarkdown(node, h)
      .trim()
      .split('\n')
      .map((line, i) => compactRow(line, i === 1))
      .join('\n'),
}).configure({ renderWrapper: true });

// A cell is one short text: no empty paragraph is appended after a heading,
// quote or list at its end, since that would change the cell's text on a mere click.
const extensions = [
  StarterKit.configure({ trailingNode: false }),
  CellTable,
  TableRow,
  TableHeader,
  TableCell,
  Markdown,
];

const CONTENT_CLASS = 'cell-editor outline-none';

export function MarkdownEditor({
  text,
  autoFocus,
  onChange,
  onEscape,
}: {
  text: string;
  autoFocus?: boolean;
  onChange: (markdown: string) => void;
  onEscape: () => void;
}) {
  const onChangeRef = useRef(onChange);
  const onEscapeRef = useRef(onEscape);
  onChangeRef.current = onChange;
  onEscapeRef.current = onEscape;
  // The text the editor was made with and the Markdown its document gives: the
  // serialiser writes some texts differently ("_a_" as "*a*", escapes), and a
  // document that gives that same Markdown again still holds the original text.
  const [original] = useState(() => ({ text, markdown: normalMarkdown(text) }));
  const editor = useEditor({
    extensions,
    content: text,
    contentType: 'markdown',
    autofocus: autoFocus ? 'end' : false,
    editorProps: {
      attributes: { class: CONTENT_CLASS, 'data-cell-editor': 'true' },
      handleKeyDown: (_view, e) => {
        if (e.key === 'Escape') {
          onEscapeRef.current();
          return true;
        }
        return false;
      },
    },
    onUpdate: ({ editor: ed }) => {
      // A visibly empty area counts as an emptied cell, whatever Markdown remains.
      if (ed.state.doc.textContent.trim() === '') {
        onChangeRef.current('');
        return;
      }
      const markdown = ed.getMarkdown();
      onChangeRef.current(markdown === original.markdown ? original.text : markdown);
    },
  });
  useEffect(() => {
    // A destroyed editor (or one whose view is not mounted yet) has no commands;
    // a slow first render can meet either, and the creation's autofocus covers it.
    if (!autoFocus || !editor || editor.isDestroyed || editor.isFocused) return;
    editor.commands.focus('end');
  }, [autoFocus, editor]);
  return <EditorContent editor={editor} className="min-w-0 flex-1 text-[15px] leading-relaxed" />;
}

// One editor without a view parses texts as the cell editors do.
let parser: Editor | null = null;

function parse(text: string): { doc: ProseMirrorNode; parser: Editor } {
  parser ??= new Editor({ element: null, extensions });
  const json = parser.markdown!.parse(text);
  const schema = parser.schema;
  const doc = json.content?.length ? createDocument(json, schema) : schema.topNodeType.createAndFill()!;
  return { doc, parser };
}

/** The Markdown that an editor made with this text reports while its document is unchanged. */
function normalMarkdown(text: string): string {
  const { doc, parser: p } = parse(text);
  return p.markdown!.serialize(doc.toJSON());
}

/** The nodes that the editor shows for a Markdown text, as DOM nodes of the page. */
function renderMarkdown(text: string): Node {
  const { doc, parser: p } = parse(text);
  return DOMSerializer.fromSchema(p.schema).serializeFragment(doc.content);
}

/** A cell's text drawn as the editor draws it, without an editor. */
export function MarkdownView({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.replaceChildren(renderMarkdown(text));
  }, [text]);
  return (
    <div className="min-w-0 flex-1 text-[15px] leading-relaxed">
      <div
        ref={ref}
        data-testid="cell-text"
        className={`${CONTENT_CLASS} break-words whitespace-pre-wrap`}
        // A link in a cell is text to speak: a click selects the cell and never leaves the page.
        onClick={(e) => {
          if ((e.target as Element).closest?.('a')) e.preventDefault();
        }}
      />
    </div>
  );
}
