// The one audio player of the page. Starting audio anywhere stops everything
// else; screen parts watch `owner` to drop their own playing marks.
import { useSyncExternalStore } from 'react';

export interface PlayerState {
  owner: string | null;
  url: string | null;
  playing: boolean;
}

type Handler = () => void;

export interface PlayOptions {
  onEnd?: Handler;
  onError?: Handler;
  /** The URL is a generated object URL that the player revokes when it stops. */
  releaseWhenDone?: boolean;
}

export interface AudioLike {
  src: string;
  paused: boolean;
  onended: ((this: unknown, ev: Event) => unknown) | null;
  onerror: unknown;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
}

const EMPTY: PlayerState = { owner: null, url: null, playing: false };

export class SharedPlayer {
  private state: PlayerState = EMPTY;
  private listeners = new Set<() => void>();
  private token = 0;
  private audio: AudioLike | null = null;
  private releaseUrl: string | null = null;

  constructor(private makeAudio: () => AudioLike = () => new Audio() as unknown as AudioLike) {}

  getState = (): PlayerState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private setState(next: PlayerState): void {
    const s = this.state;
    if (s.owner === next.owner && s.url === next.url && s.playing === next.playing) return;
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  private el(): AudioLike {
    if (!this.audio) this.audio = this.makeAudio();
    return this.audio;
  }

  stop(): void {
    this.halt();
    this.setState(EMPTY);
  }

  /** Stops the element and drops the handlers without announcing anything. */
  private halt(): void {
    this.token++;
    const a = this.audio;
    if (a) {
      a.onended = null;
      a.onerror = null;
      try {
        a.pause();
        a.removeAttribute('src');
        a.load();
      } catch {
        // A half-made element has nothing to stop.
      }
    }
    if (this.releaseUrl) {
      try {
        URL.revokeObjectURL(this.releaseUrl);
      } catch {
        // Not an object URL.
      }
      this.releaseUrl = null;
    }
  }

  play(url: string, owner: string, opts: PlayOptions = {}): void {
    this.stop();
    const my = ++this.token;
    const a = this.el();
    if (opts.releaseWhenDone) this.releaseUrl = url;
    a.onended = () => {
      if (my !== this.token) return;
      this.stop();
      opts.onEnd?.();
    };
    a.onerror = () => {
      if (my !== this.token) return;
      this.stop();
      opts.onError?.();
    };
    a.src = url;
    this.setState({ owner, url, playing: true });
    this.start(a, my, opts);
  }

  private start(a: AudioLike, my: number, opts: PlayOptions): void {
    let p: Promise<void>;
    try {
      p = a.play();
    } catch (e) {
      p = Promise.reject(e);
    }
    Promise.resolve(p).catch((e: unknown) => {
      const abort = e instanceof Error && e.name === 'AbortError';
      if (abort || my !== this.token) return;
      this.stop();
      opts.onError?.();
    });
  }

  resumeOrPlay(url: string, owner: string, opts: PlayOptions = {}): void {
    const s = this.state;
    if (s.owner === owner && s.url === url && this.audio) {
      if (s.playing) return;
      this.setState({ owner, url, playing: true });
      this.start(this.audio, this.token, opts);
      return;
    }
    this.play(url, owner, opts);
  }

  pause(): void {
    if (!this.state.url) return;
    try {
      this.audio?.pause();
    } catch {
      // ignore
    }
    this.setState({ ...this.state, playing: false });
  }

  claim(owner: string): void {
    this.halt();
    this.token++;
    this.setState({ owner, url: null, playing: false });
  }

  stopIfOwner(owner: string): void {
    if (this.state.owner === owner) this.stop();
  }

  stopIfURL(url: string): void {
    if (this.state.url === url) this.stop();
  }
}

export const player = new SharedPlayer();

export function usePlayerState(): PlayerState {
  return useSyncExternalStore(player.subscribe, player.getState, player.getState);
}
