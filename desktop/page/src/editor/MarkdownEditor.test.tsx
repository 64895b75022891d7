// @vitest-environment happy-dom
// The cell editor mounted in a DOM: what it reports when the user only clicks
// in and out, or edits and takes the edit back, and how a cell without an
// editor draws the same text.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import type { Editor } from '@tiptap/core';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { MarkdownEditor, MarkdownView, type CellEditorHandle } from './MarkdownEditor';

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

// Cells that hold a Markdown table, each with the rows (cell texts as shown) that
// must be drawn, focused or not. Rows shorter than the header show empty cells.
const TABLES: [string, string, string[][]][] = [
  [
    'table',
    '| Day | Departure |\n| --- | --- |\n| Monday | Six in the morning |',
    [
      ['Day', 'Departure'],
      ['Monday', 'Six in the morning'],
    ],
  ],
  [
    'paragraph then table',
    'Ferries this week:\n\n| Day | Departure |\n| --- | --- |\n| Monday | Six |\n| Tuesday | Seven |',
    [
      ['Day', 'Departure'],
      ['Monday', 'Six'],
      ['Tuesday', 'Seven'],
    ],
  ],
  [
    'table then paragraph',
    '| Day | Departure |\n| --- | --- |\n| Monday | Six |\n\nTimes may change.',
    [
      ['Day', 'Departure'],
      ['Monday', 'Six'],
    ],
  ],
  [
    'inline formatting in cells',
    '| Day | Notice |\n| --- | --- |\n| **Monday** | Bring _tickets_ and `cash` |\n| Tuesday | See [the port](https://example.org/port) |',
    [
      ['Day', 'Notice'],
      ['Monday', 'Bring tickets and cash'],
      ['Tuesday', 'See the port'],
    ],
  ],
  [
    'escaped pipes',
    '| Route | Stops |\n| --- | --- |\n| A \\| B | North \\| South |',
    [
      ['Route', 'Stops'],
      ['A | B', 'North | South'],
    ],
  ],
  [
    'alignment row',
    '| Day | Time | Price |\n| :--- | :---: | ---: |\n| Monday | 6:00 | 4 |',
    [
      ['Day', 'Time', 'Price'],
      ['Monday', '6:00', '4'],
    ],
  ],
  [
    'uneven rows',
    '| Day | Departure | Gate |\n| --- | --- | --- |\n| Monday | Six |\n| Tuesday |',
    [
      ['Day', 'Departure', 'Gate'],
      ['Monday', 'Six', ''],
      ['Tuesday', '', ''],
    ],
  ],
];

/** The rows of the first table under an element, as the texts of their cells. */
function drawnRows(el: Element): string[][] {
  return Array.from(el.querySelectorAll('table tr')).map((tr) =>
    Array.from(tr.querySelectorAll('th, td')).map((c) => (c.textContent ?? '').trim()),
  );
}

async function mountView(text: string): Promise<{ drawn: Element; unmount: () => Promise<void> }> {
  const view = document.createElement('div');
  document.body.appendChild(view);
  const viewRoot = createRoot(view);
  await act(async () => viewRoot.render(createElement(MarkdownView, { text })));
  return {
    drawn: view.querySelector('[data-testid="cell-text"]')!,
    unmount: async () => {
      await act(async () => viewRoot.unmount());
      view.remove();
    },
  };
}

describe('a cell that holds a table', () => {
  test.each(TABLES)('%s: drawn with its rows without an editor', async (_name, text, rows) => {
    const { drawn, unmount } = await mountView(text);
    expect(drawnRows(drawn)).toEqual(rows);
    await unmount();
  });

  test.each(TABLES)('%s: drawn with its rows in the editor', async (_name, text, rows) => {
    const { area } = await mountEditor(text);
    expect(drawnRows(area)).toEqual(rows);
  });

  test.each(TABLES)('%s: a click in and out reports no other text', async (_name, text, rows) => {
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
    expect(drawnRows(area)).toEqual(rows);
  });

  test.each(TABLES)('%s: an edit taken back reports the text as it was', async (_name, text, rows) => {
    const { reports, area, editor } = await mountEditor(text);
    await act(async () => {
      editor.commands.focus('end');
      const end = editor.state.selection.from;
      editor.commands.insertContentAt(end, ' x');
      await tick();
      editor.commands.deleteRange({ from: end, to: end + 2 });
      await tick();
    });
    expect(reports.length).toBeGreaterThan(1);
    expect(reports[0]).not.toBe(text);
    expect(reports[reports.length - 1]).toBe(text);
    expect(drawnRows(area)).toEqual(rows);
  });

  test.each(TABLES)('%s: an edit in the first cell keeps every row on its own line', async (_name, text, rows) => {
    const { reports, area, editor } = await mountEditor(text);
    await act(async () => {
      // The end of the header's first cell.
      const cell = area.querySelector('th, td')!;
      const end = editor.view.posAtDOM(cell, cell.childNodes.length) - 1;
      editor.commands.insertContentAt(end, ' x');
      await tick();
    });
    const stored = reports[reports.length - 1];
    const edited = rows.map((r, i) => (i === 0 ? [`${r[0]} x`, ...r.slice(1)] : r));
    // Read back, the stored text draws the edited table, one table row per line.
    const { drawn, unmount } = await mountView(stored);
    expect(drawnRows(drawn)).toEqual(edited);
    await unmount();
    expect(stored.split('\n').filter((l) => l.trim().startsWith('|'))).toHaveLength(rows.length + 1);
  });
});

test.each([...TEXTS, ...TABLES.map(([name, text]) => [name, text])])(
  '%s: a cell without an editor draws what the editor draws',
  async (_name, text) => {
    const { area } = await mountEditor(text);
    // The editor keeps a caret placeholder in an empty paragraph (an empty table cell).
    const drawnByEditor = area.innerHTML.replaceAll('<br class="ProseMirror-trailingBreak">', '');
    const view = document.createElement('div');
    document.body.appendChild(view);
    const viewRoot = createRoot(view);
    await act(async () => viewRoot.render(createElement(MarkdownView, { text })));
    expect(view.querySelector('[data-testid="cell-text"]')!.innerHTML).toBe(drawnByEditor);
    await act(async () => viewRoot.unmount());
    view.remove();
  },
);

// Text copied from a plain-text source arrives without HTML. Markdown in it is
// read as Markdown, as the cell's own text is; prose keeps one paragraph per line.
const TABLE_TEXT = '| City | Pop |\n| --- | --- |\n| Oslo | 700 |\n| Bergen | 290 |';
// Name, cell text ("^" marks the caret, else at the end), pasted text, stored text.
const PASTES: [string, string, string, string][] = [
  ['a table at the end of a paragraph', 'Largest cities:', TABLE_TEXT, `Largest cities:\n\n${TABLE_TEXT}`],
  [
    'a table with Windows line ends',
    'Largest cities:',
    TABLE_TEXT.replaceAll('\n', '\r\n'),
    `Largest cities:\n\n${TABLE_TEXT}`,
  ],
  ['a table into an empty cell', '', TABLE_TEXT, TABLE_TEXT],
  [
    'a table in the middle of a paragraph',
    'Cities^Towns follow.',
    TABLE_TEXT,
    `Cities\n\n${TABLE_TEXT}\n\nTowns follow.`,
  ],
  ['a list into an empty cell', '', '- bread\n- milk', '- bread\n- milk'],
  ['a list at the start of a paragraph', '^Bring these.', '- bread\n- milk', '- bread\n- milk\n\nBring these.'],
  ['a list', 'Bring:', '- bread\n- milk', 'Bring:\n\n- bread\n- milk'],
  ['a quote in the middle of a paragraph', 'Before^after', '> quoted', 'Before\n\n> quoted\n\nafter'],
  ['a heading then prose', 'Intro.', '## Part two\nIt goes on.', 'Intro.\n\n## Part two\n\nIt goes on.'],
  ['bold words', 'Say ', 'it **loudly**', 'Say it **loudly**'],
  ['prose lines', 'Start.', ' More.\nNext line.', 'Start. More.\n\nNext line.'],
];

describe('pasting plain text', () => {
  test.each(PASTES)('%s', async (_name, text, pasted, stored) => {
    const caret = text.indexOf('^');
    const { reports, area, editor } = await mountEditor(text.replace('^', ''));
    await act(async () => {
      editor.commands.focus('end');
      // One paragraph: its text starts at position 1.
      if (caret >= 0) editor.commands.setTextSelection(1 + caret);
      editor.view.pasteText(pasted);
      await tick();
    });
    expect(reports.at(-1)).toBe(stored);
    if (pasted.includes('| City')) {
      expect(area.querySelectorAll('table')).toHaveLength(1);
      expect(drawnRows(area)).toEqual([
        ['City', 'Pop'],
        ['Oslo', '700'],
        ['Bergen', '290'],
      ]);
    }
  });
});

test('a Markdown table pasted into a table cell stays text in that cell', async () => {
  const { reports, area, editor } = await mountEditor(TABLE_TEXT);
  await act(async () => {
    const cell = area.querySelector('td')!;
    editor.commands.setTextSelection(editor.view.posAtDOM(cell, cell.childNodes.length) - 1);
    editor.view.pasteText('| a | b |\n| --- | --- |\n| 1 | 2 |');
    await tick();
  });
  expect(area.querySelectorAll('table')).toHaveLength(1);
  expect(reports.at(-1)).toContain('| Oslo');
});

// Undo and redo by key, as the platform reports them: with Command held, Shift
// leaves the letter in lower case. An undo or redo with nothing left to take
// back does nothing, and never the other one.
describe('undo and redo keys', () => {
  const mod = /Mac|iP(hone|[oa]d)/.test(navigator.platform) ? { metaKey: true } : { ctrlKey: true };
  const KEYS: [string, KeyboardEventInit][] = [
    ['Shift+Mod+z', { key: 'z', shiftKey: true, ...mod }],
    ['Shift+Mod+Z', { key: 'Z', shiftKey: true, ...mod }],
    ['Mod+y', { key: 'y', ...mod }],
  ];
  test.each(KEYS)('redo by %s past the last edit keeps it', async (_name, redoKey) => {
    const { area, editor } = await mountEditor('Start.');
    const press = (init: KeyboardEventInit) =>
      act(async () => {
        const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
        // The key's code, as a browser reports it beside the key.
        Object.defineProperty(e, 'keyCode', { value: init.key!.toUpperCase().charCodeAt(0) });
        area.dispatchEvent(e);
        await tick();
      });
    await act(async () => {
      editor.commands.focus('end');
      editor.commands.insertContent(' More.');
      await tick();
    });
    const undoKey = { key: 'z', ...mod };
    await press(undoKey);
    expect(editor.getText()).toBe('Start.');
    await press(undoKey);
    expect(editor.getText()).toBe('Start.');
    await press(redoKey);
    expect(editor.getText()).toBe('Start. More.');
    for (let i = 0; i < 2; i++) {
      await press(redoKey);
      expect(editor.getText()).toBe('Start. More.');
    }
  });
});

// The editor takes the focus at once: a key pressed before the next frame
// (Escape, a letter) reaches the editor, and an Escape that already blurred it
// is not undone by a late focus.
test('an editor asked to take the focus has it at once, with the caret placed', async () => {
  host = document.createElement('div');
  document.body.appendChild(host);
  const handle: { current: CellEditorHandle | null } = { current: null };
  root = createRoot(host);
  await act(async () => {
    root!.render(createElement(MarkdownEditor, { text: 'Start.', handle, onChange: () => {}, onEscape: () => {} }));
    await tick();
  });
  const area = host.querySelector<HTMLElement>('[data-cell-editor]')!;
  const editor = (area as HTMLElement & { editor: Editor }).editor;
  // The view mounts on a later turn, which a loaded machine may put off.
  await vi.waitFor(() => expect(editor.isInitialized).toBe(true));
  handle.current!.focusAt({ x: 0, y: 0 });
  expect(document.activeElement).toBe(area);
  expect(editor.state.selection.from).toBeGreaterThan(0);
  area.blur();
  await act(async () => {
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    await tick();
  });
  expect(document.activeElement).not.toBe(area);
});
