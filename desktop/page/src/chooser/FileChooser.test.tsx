// @vitest-environment happy-dom
// The page's choosers mounted in a DOM against a scripted program: what the
// program announces is drawn in the interface language, browsed by mouse and
// keyboard, and answered (or cancelled) as the program expects.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../bridge/call';
import { texts } from '../i18n';
import { loadLocale } from '../i18n/locales';
import { FakeBridge, flush } from '../testing/fakeBridge';
import type { ChooserListing, ChooserRequest } from './chooserApi';
import { FileChoosers } from './FileChooser';
import { ShownFolder } from './ShownFolder';
import { ModelManager } from '../models/ModelManager';
import { closeModelManager, openModelManager } from '../shared/controller';
import { useProject } from '../workspace/projectStore';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
  host = null;
  setBridge(null);
});

const FOLDERS: Record<string, ChooserListing> = {
  '/home/ann': {
    path: '/home/ann',
    parent: '/home',
    entries: [
      { name: 'books', kind: 'folder', link: false },
      { name: 'shared', kind: 'folder', link: true },
      { name: 'gone.txt', kind: 'broken', link: true },
      { name: 'notes.txt', kind: 'file', link: false },
    ],
    truncated: false,
  },
  '/home/ann/books': {
    path: '/home/ann/books',
    parent: '/home/ann',
    entries: [{ name: 'story.txt', kind: 'file', link: false }],
    truncated: false,
  },
};

const FILE_REQUEST: ChooserRequest = {
  id: 7,
  kind: 'file',
  title: 'Import txt file',
  start: '/home/ann',
  home: '/home/ann',
  last: '',
  filters: [{ name: 'Word Files', pattern: '*.doc;*.docx' }],
};

/** The program as the chooser sees it; `open` are the choosers open before the page loaded. */
function program(open: ChooserRequest[] = []) {
  const answers: [number, string | null][] = [];
  const b = new FakeBridge({
    'dialog.Open': open,
    'dialog.List': (...args: unknown[]) => FOLDERS[String(args[1])] ?? new Error(`no such folder: ${String(args[1])}`),
    'dialog.Answer': (id: unknown, path: unknown) => {
      answers.push([id as number, path as string | null]);
      return null;
    },
  });
  setBridge(b);
  return { b, answers };
}

async function mount(language = 'en', withManager = false) {
  await loadLocale(language);
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      createElement('div', null, [
        ...(withManager ? [createElement(ModelManager, { key: 'm', t: texts(language) })] : []),
        createElement(FileChoosers, { key: 'c', t: texts(language) }),
        createElement(ShownFolder, { key: 's', t: texts(language) }),
      ]),
    );
    await flush();
  });
}

const q = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel);
const chooser = () => q('[data-testid="file-chooser"]');
const entryNames = () => [...document.body.querySelectorAll('[data-testid="chooser-entry"]')].map((e) => e.textContent);

async function emit(b: FakeBridge, event: string, payload: unknown) {
  await act(async () => {
    b.emit(event, payload);
    await flush();
  });
}

async function key(el: Element, k: string) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    await flush();
  });
}

async function click(el: Element | null) {
  await act(async () => {
    (el as HTMLElement).click();
    await flush();
  });
}

describe('the page chooser', () => {
  it('draws an announced file chooser in the interface language and answers a file chosen by keyboard', async () => {
    const { b, answers } = program();
    await mount('de');
    expect(chooser()).toBeNull();
    await emit(b, 'dialog:open', FILE_REQUEST);

    expect(chooser()!.querySelector('h2')!.textContent).toBe('Datei öffnen');
    expect(b.calls.find((c) => c.method === 'dialog.List')!.args).toEqual([7, '/home/ann', 0]);
    expect(q<HTMLInputElement>('[data-testid="chooser-path"]')!.value).toBe('/home/ann');
    expect(q<HTMLInputElement>('[data-testid="chooser-path"]')!.getAttribute('aria-label')).toBe('Ort');
    expect(entryNames()).toEqual(['books', 'sharedVerknüpfung', 'gone.txtdefekte Verknüpfung', 'notes.txt']);
    expect(q<HTMLSelectElement>('[data-testid="chooser-filter"]')!.textContent).toBe('*.doc, *.docx');

    const list = q('[data-testid="chooser-list"]')!;
    expect(list.getAttribute('role')).toBe('listbox');
    const selected = () => document.getElementById(list.getAttribute('aria-activedescendant') ?? '')?.textContent;
    expect(selected()).toBe('books');
    await key(list, 'Enter');
    expect(q<HTMLInputElement>('[data-testid="chooser-path"]')!.value).toBe('/home/ann/books');
    expect(entryNames()).toEqual(['story.txt']);
    await key(list, 'Enter');
    expect(answers).toEqual([[7, '/home/ann/books/story.txt']]);
    expect(chooser()).toBeNull();
  });

  it('cancels with the button and with Escape, and answers nothing else', async () => {
    const { b, answers } = program();
    await mount();
    await emit(b, 'dialog:open', FILE_REQUEST);
    await click(q('[data-testid="chooser-cancel"]'));
    expect(answers).toEqual([[7, null]]);
    expect(chooser()).toBeNull();

    await emit(b, 'dialog:open', { ...FILE_REQUEST, id: 8 });
    await key(q('[data-testid="chooser-list"]')!, 'Escape');
    expect(answers).toEqual([
      [7, null],
      [8, null],
    ]);
    expect(chooser()).toBeNull();
  });

  it('goes to a typed path, says why one cannot be listed, and keeps the folder it showed', async () => {
    const { b } = program();
    await mount();
    await emit(b, 'dialog:open', FILE_REQUEST);
    const path = q<HTMLInputElement>('[data-testid="chooser-path"]')!;
    const type = async (text: string) => {
      await act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        set.call(path, text);
        path.dispatchEvent(new Event('input', { bubbles: true }));
        await flush();
      });
      await click(q('[data-testid="chooser-go"]'));
    };
    await type('/home/ann/missing');
    expect(q('[role="alert"]')!.textContent).toBe('no such folder: /home/ann/missing');
    expect(entryNames()).toHaveLength(4);
    await type('/home/ann/books');
    expect(q('[role="alert"]')).toBeNull();
    expect(entryNames()).toEqual(['story.txt']);
    // Up and home are starting points of their own.
    await click(q('[data-testid="chooser-up"]'));
    expect(path.value).toBe('/home/ann');
    expect(q<HTMLButtonElement>('[data-testid="chooser-last"]')!.disabled).toBe(true);
  });

  it('answers a folder chooser with the folder shown, or the folder selected', async () => {
    const { b, answers } = program();
    await mount();
    const request: ChooserRequest = { ...FILE_REQUEST, id: 3, kind: 'folder', filters: [] };
    await emit(b, 'dialog:open', request);
    expect(chooser()!.querySelector('h2')!.textContent).toBe('Choose a folder');
    expect(q('[data-testid="chooser-filter"]')).toBeNull();
    // Nothing is selected on arrival: the button takes the folder shown.
    expect(q('[data-testid="chooser-list"]')!.getAttribute('aria-activedescendant')).toBeNull();
    await click(q('[data-testid="chooser-accept"]'));
    expect(answers).toEqual([[3, '/home/ann']]);

    await emit(b, 'dialog:open', { ...request, id: 4 });
    await click(document.body.querySelectorAll('[data-testid="chooser-entry"]')[1]);
    await click(q('[data-testid="chooser-accept"]'));
    expect(answers).toEqual([
      [3, '/home/ann'],
      [4, '/home/ann/shared'],
    ]);
  });

  it('draws a chooser that was open before the page loaded, and drops one another page answered', async () => {
    const { b, answers } = program([FILE_REQUEST]);
    await mount();
    expect(chooser()).not.toBeNull();
    await emit(b, 'dialog:closed', { id: 7 });
    expect(chooser()).toBeNull();
    expect(answers).toEqual([]);
  });

  it("opens a file whose path is typed into a file chooser's field; a folder chooser says it is no folder", async () => {
    const { b, answers } = program();
    b.answers['dialog.List'] = (...args: unknown[]) =>
      String(args[1]) === '/home/ann/GPL-3'
        ? new Error('not a folder: /home/ann/GPL-3')
        : (FOLDERS[String(args[1])] ?? new Error(`no such folder: ${String(args[1])}`));
    await mount();
    const type = async (text: string) => {
      const path = q<HTMLInputElement>('[data-testid="chooser-path"]')!;
      await act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        set.call(path, text);
        path.dispatchEvent(new Event('input', { bubbles: true }));
        await flush();
      });
      await act(async () => {
        path.form!.requestSubmit();
        await flush();
      });
    };
    await emit(b, 'dialog:open', { ...FILE_REQUEST, id: 5, kind: 'folder', filters: [] });
    await type('/home/ann/GPL-3');
    expect(q('[role="alert"]')!.textContent).toBe('not a folder: /home/ann/GPL-3');
    expect(answers).toEqual([]);
    await click(q('[data-testid="chooser-cancel"]'));

    await emit(b, 'dialog:open', FILE_REQUEST);
    await type('/home/ann/GPL-3');
    expect(answers).toEqual([
      [5, null],
      [7, '/home/ann/GPL-3'],
    ]);
    expect(chooser()).toBeNull();
  });

  it('stays usable while a folder or a pick does not answer: other folders, and Cancel', async () => {
    const { b, answers } = program();
    const never = new Promise(() => {});
    const list = b.answers['dialog.List'] as (...args: unknown[]) => unknown;
    b.answers['dialog.List'] = (...args: unknown[]) => (String(args[1]) === '/mnt/share' ? never : list(...args));
    b.answers['dialog.Answer'] = (id: unknown, path: unknown) => {
      answers.push([id as number, path as string | null]);
      return path === null ? null : never;
    };
    await mount();
    await emit(b, 'dialog:open', { ...FILE_REQUEST, start: '/mnt/share' });
    expect(entryNames()).toEqual([]);
    await click(q('[data-testid="chooser-home"]'));
    expect(entryNames()).toHaveLength(4);
    await key(q('[data-testid="chooser-list"]')!, 'End');
    await key(q('[data-testid="chooser-list"]')!, 'Enter');
    expect(answers).toEqual([[7, '/home/ann/notes.txt']]);
    await click(q('[data-testid="chooser-cancel"]'));
    expect(answers).toEqual([
      [7, '/home/ann/notes.txt'],
      [7, null],
    ]);
    expect(chooser()).toBeNull();

    // A path typed while the first listing is still out stays when that listing comes, and is answered.
    let late: (v: unknown) => void = () => {};
    b.answers['dialog.List'] = (...args: unknown[]) =>
      String(args[1]) === '/mnt/slow' ? new Promise((r) => (late = r)) : list(...args);
    await emit(b, 'dialog:open', { ...FILE_REQUEST, id: 9, start: '/mnt/slow' });
    const path = q<HTMLInputElement>('[data-testid="chooser-path"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(
        path,
        '/home/ann/books/story.txt',
      );
      path.dispatchEvent(new Event('input', { bubbles: true }));
      await flush();
    });
    await act(async () => {
      late({ path: '/mnt/slow', parent: '/mnt', entries: [], truncated: false });
      await flush();
    });
    expect(path.value).toBe('/home/ann/books/story.txt');
    await click(q('[data-testid="chooser-accept"]'));
    expect(answers.at(-1)).toEqual([9, '/home/ann/books/story.txt']);
  });

  it('carries out here a choice made for a chooser that another page opened', async () => {
    const { b, answers } = program();
    b.answers['dialog.Answer'] = (id: unknown, path: unknown) => {
      answers.push([id as number, path as string | null]);
      return { path, carryOut: true };
    };
    const programOpen = { path: '/home/ann/Book' };
    Object.assign(b.answers, {
      OpenProject: (path: unknown) => ({ name: String(path).split('/').pop(), path: programOpen.path }),
      GetProjectInfo: () => ({ projectOpen: true, projectPath: programOpen.path }),
      ListFiles: [],
      GetFileStatuses: [],
      GetRecentProjects: [],
      CheckImportConflict: '',
      ImportFileFromPath: { fileName: 'notes.txt', cells: [] },
    });
    await mount();
    // "Open folder" asked by a page that is gone: this page opens the project.
    await emit(b, 'dialog:open', {
      ...FILE_REQUEST,
      id: 1,
      kind: 'folder',
      filters: [],
      for: { method: 'OpenProjectDialog', args: [] },
    });
    await click(q('[data-testid="chooser-accept"]'));
    await act(async () => flush(20));
    expect(b.calls.filter((c) => c.method === 'OpenProject').map((c) => c.args)).toEqual([['/home/ann']]);

    // An import asked by a page that is gone: imported here, into the project the program has open.
    await emit(b, 'dialog:open', { ...FILE_REQUEST, id: 2, for: { method: 'ImportFileDialog', args: ['txt'] } });
    await key(q('[data-testid="chooser-list"]')!, 'End');
    await key(q('[data-testid="chooser-list"]')!, 'Enter');
    await act(async () => flush(20));
    expect(b.calls.filter((c) => c.method === 'ImportFileFromPath').map((c) => c.args[0])).toEqual([
      '/home/ann/notes.txt',
    ]);

    // Another page opened another project since: this page, still showing the
    // one it had, opens the program's project first and imports into it.
    programOpen.path = '/home/ann/Other';
    await emit(b, 'dialog:open', { ...FILE_REQUEST, id: 3, for: { method: 'ImportFileDialog', args: ['txt'] } });
    await key(q('[data-testid="chooser-list"]')!, 'End');
    await key(q('[data-testid="chooser-list"]')!, 'Enter');
    await act(async () => flush(20));
    expect(
      b.calls.filter((c) => c.method === 'OpenProject' || c.method === 'ImportFileFromPath').map((c) => c.args[0]),
    ).toEqual(['/home/ann', '/home/ann/notes.txt', '/home/ann/Other', '/home/ann/notes.txt']);
    expect(useProject.getState().project?.path).toBe('/home/ann/Other');
  });

  it('keeps the first-run model manager back until the choosers open at load are known, and while one is drawn', async () => {
    const { b, answers } = program();
    let answerOpen: (list: ChooserRequest[]) => void = () => {};
    b.answers['dialog.Open'] = () => new Promise((r) => (answerOpen = r));
    const manager = () => q('[data-testid="model-manager"]');
    try {
      // The manager opens before the program has said which choosers are open.
      openModelManager(true);
      await mount('en', true);
      expect(manager()).toBeNull();
      // One was: it is drawn, and the manager waits for its answer.
      await act(async () => {
        answerOpen([{ ...FILE_REQUEST, for: { method: 'ImportFileDialog', args: ['txt'] } }]);
        await flush();
      });
      expect(chooser()).not.toBeNull();
      expect(manager()).toBeNull();
      await click(q('[data-testid="chooser-cancel"]'));
      expect(answers).toEqual([[7, null]]);
      expect(chooser()).toBeNull();
      expect(manager()).not.toBeNull();
    } finally {
      await act(async () => closeModelManager());
    }
  });

  it('draws the first-run model manager at once when no chooser was open at load', async () => {
    program();
    const manager = () => q('[data-testid="model-manager"]');
    try {
      openModelManager(true);
      await mount('en', true);
      expect(chooser()).toBeNull();
      expect(manager()).not.toBeNull();
    } finally {
      await act(async () => closeModelManager());
    }
  });

  it('shows the path of a folder the shell cannot open', async () => {
    const { b } = program();
    await mount('de');
    expect(q('[data-testid="shown-folder"]')).toBeNull();
    await emit(b, 'dialog:show-folder', { path: '/home/ann/Book/dravik_audio' });
    expect(q<HTMLInputElement>('[data-testid="shown-folder-path"]')!.value).toBe('/home/ann/Book/dravik_audio');
    expect(q('[data-testid="shown-folder"] h2')!.textContent).toBe('Ort des Ordners');
  });
});
