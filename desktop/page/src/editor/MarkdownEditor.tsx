// Rich editing of one cell's Markdown text; reports the Markdown of every change.
// Also the read-only view of a cell that has no editor, drawn from the same schema.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { EditorContent, useEditor } from '@tiptap/react';
import { createDocument, Editor, Extension, resolveFocusPosition } from '@tiptap/core';
import { DOMSerializer, Slice, type Node as ProseMirrorNode, type Schema } from '@tiptap/pm/model';
import type { EditorView } from '@tiptap/pm/view';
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

// Undo and redo keys are the editor's own, also with nothing left to take
// back. Otherwise a redo that finds nothing is tried again without its Shift,
// as an undo (with Command held, Shift+Z reports a lower-case "z"), and the
// browser's own undo would be next.
const HistoryKeys = Extension.create({
  name: 'cellHistoryKeys',
  priority: 1000,
  addKeyboardShortcuts() {
    const undo = () => {
      this.editor.commands.undo();
      return true;
    };
    const redo = () => {
      this.editor.commands.redo();
      return true;
    };
    return { 'Mod-z': undo, 'Mod-я': undo, 'Shift-Mod-z': redo, 'Shift-Mod-я': redo, 'Mod-y': redo };
  },
});

// A cell is one short text: no empty paragraph is appended after a heading,
// quote or list at its end, since that would change the cell's text on a mere click.
const extensions = [
  StarterKit.configure({ trailingNode: false }),
  HistoryKeys,
  CellTable,
  TableRow,
  TableHeader,
  TableCell,
  Markdown,
];

const CONTENT_CLASS = 'cell-editor outline-none';

/** A point of the page, in client coordinates. */
export interface PagePoint {
  x: number;
  y: number;
}

/** What the cell around an editor may ask of it. */
export interface CellEditorHandle {
  /** Gives the editor the focus, with the caret at the text nearest to the point (at the start for a point above it). */
  focusAt(point: PagePoint): void;
}

/**
 * The editor's position nearest to a point of the page: a point beside,
 * above or below the text counts as the nearest point on its edge.
 */
function positionNear(editor: Editor, point: PagePoint): number | null {
  const box = editor.view.dom.getBoundingClientRect();
  if (box.width < 2 || box.height < 2) return null;
  const left = Math.min(Math.max(point.x, box.left + 1), box.right - 1);
  const top = Math.min(Math.max(point.y, box.top + 1), box.bottom - 1);
  return editor.view.posAtCoords({ left, top })?.pos ?? null;
}

function focusNear(editor: Editor, point: PagePoint | null): void {
  // A press above the text (the cell's number row) starts at its beginning,
  // not at whatever letter lies below the press.
  const above = !!point && point.y < editor.view.dom.getBoundingClientRect().top;
  const pos = above ? 'start' : point ? positionNear(editor, point) : null;
  const selection = resolveFocusPosition(editor.state.doc, pos ?? 'end');
  if (selection && !editor.state.selection.eq(selection)) editor.view.dispatch(editor.state.tr.setSelection(selection));
  // At once, not on the next frame as the focus command does: a key pressed in
  // between (Escape) would go to the page, and the late focus would undo it.
  editor.view.focus();
}

export function MarkdownEditor({
  text,
  autoFocus,
  focusPoint,
  handle,
  onChange,
  onEscape,
}: {
  text: string;
  /** Focus the editor once it is shown (and whenever this turns true). */
  autoFocus?: boolean;
  /** Where that focus puts the caret: the point is taken (and cleared) then; none puts it at the end. */
  focusPoint?: RefObject<PagePoint | null>;
  handle?: RefObject<CellEditorHandle | null>;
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
    editorProps: {
      attributes: { class: CONTENT_CLASS, 'data-cell-editor': 'true' },
      // No slice (null) leaves the text to the editor's own reading.
      clipboardTextParser: (pasted, _context, _plain, view) => pastedSlice(pasted, view) as Slice,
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
    if (!handle || !editor) return;
    handle.current = {
      focusAt: (point) => {
        if (!editor.isDestroyed && editor.isInitialized) focusNear(editor, point);
      },
    };
    return () => {
      handle.current = null;
    };
  }, [handle, editor]);
  useEffect(() => {
    if (!autoFocus || !editor) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let tries = 0;
    const focus = () => {
      // A view that is not mounted yet has no commands: try again once it is
      // (it mounts on the next turn; a view that never does is given up).
      if (editor.isDestroyed) return;
      if (!editor.isInitialized) {
        if (++tries < 20) timer = setTimeout(focus, 0);
        return;
      }
      const point = focusPoint?.current ?? null;
      if (focusPoint) focusPoint.current = null;
      // A click into the text has already put the caret where it belongs.
      if (!editor.isFocused) focusNear(editor, point);
    };
    focus();
    return () => clearTimeout(timer);
  }, [autoFocus, editor, focusPoint]);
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

/** Plain text pasted at the selection, read as Markdown where it is; null where the editor's own reading holds. */
function pastedSlice(text: string, view: EditorView): Slice | null {
  const { $from, $to } = view.state.selection;
  // Markdown has no table inside a table: text pasted into one stays text.
  for (let d = $from.depth; d > 0; d--) if ($from.node(d).type.spec.tableRole) return null;
  return markdownSlice(text, view.state.schema, {
    before: $from.parentOffset > 0,
    after: $to.parentOffset < $to.parent.content.size,
  });
}

/**
 * Pasted plain text read as Markdown, as a cell's own text is: a table copied
 * from a text file stays one table. Text in which Markdown finds nothing but
 * plain paragraphs gives null, and the editor then makes one paragraph of
 * each line as usual. Paragraphs at either end stay open, so the first and
 * last lines join the paragraph pasted into; `around` tells whether that
 * paragraph has text before and after the caret.
 */
export function markdownSlice(
  text: string,
  schema: Schema,
  around: { before: boolean; after: boolean } = { before: false, after: false },
): Slice | null {
  parser ??= new Editor({ element: null, extensions });
  const json = parser.markdown!.parse(text.replace(/\r\n?/g, '\n'));
  const blocks = json.content ?? [];
  const plain = blocks.every(
    (b) => b.type === 'paragraph' && (b.content ?? []).every((n) => n.type === 'text' && !n.marks?.length),
  );
  if (plain) return null;
  let content = schema.nodeFromJSON(json).content;
  // A list or quote first would have its first line drawn into the paragraph
  // pasted into; an empty open paragraph in front ends that paragraph instead.
  const paragraph = (n: ProseMirrorNode | null) => n?.type.name === 'paragraph';
  if (around.before && !paragraph(content.firstChild)) content = content.addToStart(schema.nodes.paragraph.create());
  // Likewise the text after the caret goes below a block that ends the paste.
  if (around.after && !paragraph(content.lastChild)) content = content.addToEnd(schema.nodes.paragraph.create());
  return new Slice(content, paragraph(content.firstChild) ? 1 : 0, paragraph(content.lastChild) ? 1 : 0);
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
