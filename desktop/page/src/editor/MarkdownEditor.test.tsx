// @vitest-environment happy-dom
// The cell editor mounted in a DOM: what it reports when the user only clicks
// in and out, or edits and takes the edit back, and how a cell without an
// editor draws the same text.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import type { Editor } from '@tiptap/core';
import { afterEach, describe, expect, test } from 'vitest';
import { MarkdownEditor, MarkdownView } from './MarkdownEditor';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const TEXTS: [string, string][] = [
  ['heading', '## New departures'],
  ['top heading', '# Chapter One'],
  ['bold', 'The **harbour** opens at six.'],
  ['italic with underscores', 'She said _never_ again.'],
  ['quote', '> The sea was calm that night.'],
  ['link', 'Read the [timetable](https://example.org/times) first.'],
  ['bullet list', '- bread\n- milk\n- eggs'],
  ['numbered list', '1. Wake up\n2. Walk the dog'],
  ['plain text with trailing spaces', 'Trailing spaces stay  '],
  ['soft line break', 'First line\nsecond line'],
  ['two paragraphs', 'One paragraph.\n\nAnother one.'],
  ['paragraph then heading', 'Intro text.\n\n## Next part'],
  ['characters Markdown escapes', '3 * 4 < 20 & more'],
  ['inline code', 'Run `make` now.'],
];

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
  host = null;
});

const tick = () => new Promise((r) => setTimeout(r, 10));

async function mountEditor(text: string): Promise<{ reports: string[]; area: HTMLElement; editor: Editor }> {
  host = document.createElement('div');
  document.body.appendChild(host);
  const reports: string[] = [];
  root = createRoot(host);
  await act(async () => {
    root!.render(createElement(MarkdownEditor, { text, onChange: (m) => reports.push(m), onEscape: () => {} }));
    await tick();
  });
  const area = host.querySelector<HTMLElement>('[data-cell-editor]')!;
  const editor = (area as HTMLElement & { editor: Editor }).editor;
  return { reports, area, editor };
}

describe('a cell editor given an unchanged text reports that same text', () => {
  test.each(TEXTS)('%s: a click in and out reports no other text', async (_name, text) => {
    const { reports, area, editor } = await mountEditor(text);
    await act(async () => {
      area.focus();
      editor.commands.focus('end');
      await tick();
      editor.commands.focus('start');
      await tick();
      area.blur();
      editor.commands.blur();
      await tick();
    });
    expect(reports.filter((r) => r !== text)).toEqual([]);
  });

  test.each(TEXTS)('%s: an edit taken back reports the text as it was', async (_name, text) => {
    const { reports, editor } = await mountEditor(text);
    await act(async () => {
      editor.commands.focus('end');
      const end = editor.state.selection.from;
      editor.commands.insertContentAt(end, 'x');
      await tick();
      editor.commands.deleteRange({ from: end, to: end + 1 });
      await tick();
    });
    expect(reports.length).toBeGreaterThan(1);
    expect(reports[0]).not.toBe(text);
    expect(reports[reports.length - 1]).toBe(text);
  });
});

test.each(TEXTS)('%s: a cell without an editor draws what the editor draws', async (_name, text) => {
  const { area } = await mountEditor(text);
  const drawnByEditor = area.innerHTML;
  const view = document.createElement('div');
  document.body.appendChild(view);
  const viewRoot = createRoot(view);
  await act(async () => viewRoot.render(createElement(MarkdownView, { text })));
  expect(view.querySelector('[data-testid="cell-text"]')!.innerHTML).toBe(drawnByEditor);
  await act(async () => viewRoot.unmount());
  view.remove();
});
