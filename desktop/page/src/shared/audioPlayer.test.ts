import { describe, expect, it, vi } from 'vitest';
import { SharedPlayer, type AudioLike } from './audioPlayer';

class FakeAudio implements AudioLike {
  src = '';
  paused = true;
  onended: AudioLike['onended'] = null;
  onerror: unknown = null;
  refuse: Error | null = null;
  plays = 0;
  play(): Promise<void> {
    this.plays++;
    if (this.refuse) return Promise.reject(this.refuse);
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  load() {}
  removeAttribute(name: string) {
    if (name === 'src') this.src = '';
  }
  end() {
    (this.onended as ((e: Event) => void) | null)?.(new Event('ended'));
  }
}

function setup() {
  const audio = new FakeAudio();
  const p = new SharedPlayer(() => audio);
  const states: string[] = [];
  p.subscribe(() => {
    const s = p.getState();
    states.push(`${s.owner}|${s.url}|${s.playing}`);
  });
  return { audio, p, states };
}

describe('shared audio player', () => {
  it('stops the previous owner when another plays, and only the current end handler runs', () => {
    const { audio, p } = setup();
    const firstEnd = vi.fn();
    const secondEnd = vi.fn();
    p.play('a.wav', 'editor', { onEnd: firstEnd });
    const staleEnd = audio.onended;
    p.play('b.wav', 'library', { onEnd: secondEnd });
    (staleEnd as ((e: Event) => void) | null)?.(new Event('ended'));
    expect(firstEnd).not.toHaveBeenCalled();
    expect(p.getState()).toEqual({ owner: 'library', url: 'b.wav', playing: true });
    audio.end();
    expect(secondEnd).toHaveBeenCalledOnce();
    expect(p.getState()).toEqual({ owner: null, url: null, playing: false });
  });

  it('pauses and resumes the same URL without reloading', () => {
    const { audio, p } = setup();
    p.play('a.wav', 'editor');
    p.pause();
    expect(p.getState().playing).toBe(false);
    p.resumeOrPlay('a.wav', 'editor');
    expect(p.getState()).toEqual({ owner: 'editor', url: 'a.wav', playing: true });
    expect(audio.plays).toBe(2);
    p.resumeOrPlay('a.wav', 'editor');
    expect(audio.plays).toBe(2);
  });

  it('claims, stops by owner and by URL, announcing only real changes', () => {
    const { p, states } = setup();
    p.claim('panel');
    p.claim('panel');
    expect(states).toEqual(['panel|null|false']);
    p.play('x.wav', 'panel');
    p.stopIfOwner('someone-else');
    p.stopIfURL('y.wav');
    expect(p.getState().url).toBe('x.wav');
    p.stopIfURL('x.wav');
    expect(p.getState().owner).toBeNull();
  });

  it('stops on a refused play unless the refusal is an abort', async () => {
    const { audio, p } = setup();
    const onError = vi.fn();
    audio.refuse = Object.assign(new Error('no'), { name: 'NotAllowedError' });
    p.play('a.wav', 'editor', { onError });
    await Promise.resolve();
    await Promise.resolve();
    expect(onError).toHaveBeenCalledOnce();
    expect(p.getState().owner).toBeNull();
    audio.refuse = Object.assign(new Error('aborted'), { name: 'AbortError' });
    p.play('b.wav', 'editor', { onError });
    await Promise.resolve();
    await Promise.resolve();
    expect(onError).toHaveBeenCalledOnce();
    expect(p.getState().url).toBe('b.wav');
  });

  it('releases a generated object URL only when asked to', () => {
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const { p } = setup();
    p.play('blob:one', 'x', { releaseWhenDone: true });
    p.play('blob:two', 'x');
    p.stop();
    expect(revoke.mock.calls).toEqual([['blob:one']]);
    revoke.mockRestore();
  });
});
