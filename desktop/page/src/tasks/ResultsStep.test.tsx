// @vitest-environment happy-dom
// The results of a task mounted in a DOM: a merged file paused and played
// again goes on where it was, and its button names what it does to which file.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../bridge/call';
import { texts } from '../i18n';
import { player } from '../shared/audioPlayer';
import { FakeBridge, flush } from '../testing/fakeBridge';
import { ResultsStep } from './ResultsStep';
import { useTaskEngine } from './taskEngine';
import { forgetRenames, noteRenamed } from './renames';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** An audio element as far as the player uses it: a new source starts at 0:00. */
class FakeAudio {
  static made: FakeAudio[] = [];
  paused = true;
  currentTime = 0;
  sources = 0;
  onended: unknown = null;
  onerror: unknown = null;
  private source = '';
  constructor() {
    FakeAudio.made.push(this);
  }
  get src() {
    return this.source;
  }
  set src(v: string) {
    this.source = v;
    this.sources++;
    this.currentTime = 0;
  }
  play() {
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  load() {
    this.currentTime = 0;
  }
  removeAttribute() {
    this.source = '';
  }
}

let root: Root | null = null;
let host: HTMLElement | null = null;

beforeEach(() => {
  vi.stubGlobal('Audio', FakeAudio);
  FakeAudio.made = [];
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

/** The results of a task in English, in which `file` succeeded. */
async function showSucceeded(file: string): Promise<void> {
  useTaskEngine.setState({ fileGenStates: { [file]: { status: 'success' } } });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(
      createElement(ResultsStep, {
        t: texts('en'),
        files: [file],
        options: { audioFormat: 'mp3', skipGenerated: true, discardPartial: false },
      }),
    ),
  );
}

describe('the results of a task', () => {
  it('shows next to "Done (1 skipped)" which paragraph was skipped and why', async () => {
    setBridge(new FakeBridge({}));
    await showSucceeded('harbour.txt');
    const note = 'Skipped #3: nothing to speak (only a table or symbols).';
    await act(async () =>
      useTaskEngine.setState({
        fileGenStates: { 'harbour.txt': { status: 'success', skipped: 1 } },
        skipNotes: { 'harbour.txt': note },
      }),
    );
    expect(host!.querySelector('[data-testid="task-result-progress"]')!.textContent).toBe('Done (1 skipped)');
    expect(host!.querySelector('[data-testid="task-result-skipped"]')!.textContent).toBe(note);
  });

  it('pauses a merged file and plays it on from where it was, naming the file', async () => {
    const b = new FakeBridge({ GetFullAudioInfo: { url: 'http://127.0.0.1:1/resource/harbour.mp3', exists: true } });
    setBridge(b);
    await showSucceeded('harbour.txt');
    const button = () => host!.querySelector<HTMLButtonElement>('[data-testid="task-result-play"]')!;
    const click = async () => {
      await act(async () => {
        button().click();
        await flush();
      });
    };
    expect(button().getAttribute('aria-label')).toBe('Play the audio of harbour.txt');

    await click();
    const audio = FakeAudio.made[0];
    expect(audio.paused).toBe(false);
    expect(button().getAttribute('aria-label')).toBe('Pause the audio of harbour.txt');
    expect(button().textContent).toBe('Pause');
    audio.currentTime = 42;

    await click();
    expect(audio.paused).toBe(true);
    expect(button().getAttribute('aria-label')).toBe('Play the audio of harbour.txt');
    expect(button().textContent).toBe('Play audio');

    await click();
    expect(audio.paused).toBe(false);
    expect([audio.currentTime, audio.sources]).toEqual([42, 1]);
    expect(b.count('GetFullAudioInfo')).toBe(1);
    expect(button().getAttribute('aria-label')).toBe('Pause the audio of harbour.txt');
  });

  it('plays the book of a document renamed during or after its task under its new name', async () => {
    const b = new FakeBridge({
      GetFullAudioInfo: (name: unknown) =>
        name === 'R2.txt'
          ? { url: 'http://127.0.0.1:1/resource/R2.txt/R2.txt.mp3', exists: true }
          : { url: '', exists: false },
    });
    setBridge(b);
    const shown = vi.spyOn(toast, 'info').mockImplementation(() => 0);
    forgetRenames();
    await showSucceeded('R1.txt');
    noteRenamed('R1.txt', 'R2.txt');
    await act(async () => {
      host!.querySelector<HTMLButtonElement>('[data-testid="task-result-play"]')!.click();
      await flush();
    });
    expect(b.calls.find((c) => c.method === 'GetFullAudioInfo')?.args[0]).toBe('R2.txt');
    expect(shown).not.toHaveBeenCalled();
    expect(player.getState().url).toBe('http://127.0.0.1:1/resource/R2.txt/R2.txt.mp3');
    forgetRenames();
  });

  it.each<[string, { url: string; exists: boolean }, string]>([
    [
      'whose merged file is gone',
      { url: '', exists: false },
      'The merged audio file of harbour.txt is missing. Run the task on it again.',
    ],
    [
      'whose merged file has no address',
      { url: '', exists: true },
      'Audio is unavailable right now. Please try again.',
    ],
  ])('says why a document %s does not play', async (_name, info, message) => {
    setBridge(new FakeBridge({ GetFullAudioInfo: info }));
    const shown = vi.spyOn(toast, 'info').mockImplementation(() => 0);
    await showSucceeded('harbour.txt');
    await act(async () => {
      host!.querySelector<HTMLButtonElement>('[data-testid="task-result-play"]')!.click();
      await flush();
    });
    expect(shown.mock.calls.map((c) => c[0])).toEqual([message]);
    expect(FakeAudio.made.every((a) => a.paused)).toBe(true);
  });
});
