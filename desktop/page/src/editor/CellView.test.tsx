// @vitest-environment happy-dom
// A cell mounted in a DOM whose audio will not play: the user is told why,
// and a cell whose file is gone offers to generate it again.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../bridge/call';
import type { Cell } from '../bridge/types';
import { texts } from '../i18n';
import { player } from '../shared/audioPlayer';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { TooltipProvider } from '../shared/ui/tooltip';
import { CellView } from './CellView';
import { cellAudioFailed, EDITOR_OWNER, resetFile, useEditor } from './editorStore';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** An audio element whose source cannot be played, as Chromium reports a source that answers 404. */
class UnplayableAudio {
  src = '';
  paused = true;
  onended: unknown = null;
  onerror: unknown = null;
  play() {
    return Promise.reject(Object.assign(new Error('no supported source'), { name: 'NotSupportedError' }));
  }
  pause() {}
  load() {}
  removeAttribute() {}
}

const URL_OF = 'http://127.0.0.1:1/resource/c1.mp3';
const CELL: Cell = { id: 'c1', text: 'The ferry leaves at six.', status: 'done', audioFile: 'doc.txt/c1.mp3' };

let root: Root | null = null;
let host: HTMLElement | null = null;

beforeEach(() => {
  vi.stubGlobal('Audio', UnplayableAudio);
  vi.spyOn(toast, 'error').mockImplementation(() => 0);
  resetFile();
  useEditor.setState({
    currentFile: { fileName: 'doc.txt', mode: 'normal', cells: [CELL] },
    audioUrls: { c1: URL_OF },
    audioExists: { c1: true },
  });
});

afterEach(async () => {
  await act(async () => root?.unmount());
  host?.remove();
  root = null;
  host = null;
  player.stop();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

type CellProps = Parameters<typeof CellView>[0];

/** Mounts one cell into a fresh host, inside the tooltip provider the editor gives it: every callback does nothing unless `props` sets it. */
async function mountCell(props: Partial<CellProps>): Promise<void> {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  const none = () => {};
  const all: CellProps = {
    t: texts('en'),
    cell: CELL,
    index: 0,
    scriptMode: false,
    selected: false,
    showAvatar: false,
    audioUrl: URL_OF,
    audioExists: true,
    ownerId: EDITOR_OWNER,
    roles: [],
    playingCellId: null,
    onPlayingChange: none,
    onSelect: none,
    onTextChange: none,
    onSaveEdits: none,
    onGenerate: none,
    onDelete: none,
    onRoleChange: none,
    onAvatarClick: none,
    onAudioFailed: none,
    ...props,
  };
  await act(async () => root!.render(createElement(TooltipProvider, null, createElement(CellView, all))));
}

async function pressPlay(): Promise<void> {
  await mountCell({ onAudioFailed: (id: string) => void cellAudioFailed(id) });
  await act(async () => {
    host!.querySelector<HTMLButtonElement>('[data-testid="cell-play"]')!.click();
    await flush();
  });
}

describe('a cell whose audio will not play', () => {
  it.each([
    ['its file is gone', false, 'The audio file of this paragraph is missing. Generate it again.', false],
    ['its file is there', true, 'Audio is unavailable right now. Please try again.', true],
    ['the check fails', new Error('no project open'), 'Audio is unavailable right now. Please try again.', true],
  ])('says so when %s', async (_name, exists, said, keepsAudio) => {
    const b = new FakeBridge({ CheckAudioFileExists: exists });
    setBridge(b);
    await pressPlay();
    expect(b.calls.find((c) => c.method === 'CheckAudioFileExists')?.args).toEqual(['doc.txt/c1.mp3', 'mp3']);
    expect(toast.error).toHaveBeenCalledWith(said);
    expect(useEditor.getState().audioExists.c1).toBe(keepsAudio);
    expect('c1' in useEditor.getState().audioUrls).toBe(keepsAudio);
  });
});

describe('the space bar over a cell', () => {
  it.each([
    ['the page', () => document.body, 1],
    ['a search box', () => document.body.appendChild(document.createElement('input')), 0],
    // A focused button takes the space itself.
    ['a focused button', () => document.body.appendChild(document.createElement('button')), 0],
    ['a text area', () => document.body.appendChild(document.createElement('textarea')), 0],
    [
      'an editable area',
      () => {
        const el = document.body.appendChild(document.createElement('div'));
        el.setAttribute('contenteditable', 'true');
        return el;
      },
      0,
    ],
  ])('a space typed into %s plays the cell only from the page itself', async (_name, from, presses) => {
    setBridge(new FakeBridge({}));
    const generate = vi.fn();
    await mountCell({
      cell: { id: 'c2', text: 'Not spoken yet.', status: 'idle' },
      index: 1,
      audioUrl: undefined,
      audioExists: false,
      onGenerate: generate,
    });
    const frame = host!.querySelector<HTMLElement>('[data-testid="cell"]')!;
    await act(async () => {
      frame.dispatchEvent(new MouseEvent('mouseover', { bubbles: true, relatedTarget: document.body }));
    });
    const target = from();
    await act(async () => {
      target.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true }));
    });
    expect(generate).toHaveBeenCalledTimes(presses);
    if (target !== document.body) target.remove();
  });
});
