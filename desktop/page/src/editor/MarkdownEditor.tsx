// Rich editing of one cell's Markdown text; reports the Markdown of every change.
import { useEffect, useRef } from 'react';
import { EditorContent, useEditor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { Markdown } from '@tiptap/markdown';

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
  const editor = useEditor({
    extensions: [StarterKit, Markdown],
    content: text,
    contentType: 'markdown',
    autofocus: autoFocus ? 'end' : false,
    editorProps: {
      attributes: { class: 'cell-editor outline-none', 'data-cell-editor': 'true' },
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
      if (ed.state.doc.textContent.trim() === '') onChangeRef.current('');
      else onChangeRef.current(ed.getMarkdown());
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
