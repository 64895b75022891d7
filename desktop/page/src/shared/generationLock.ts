// The page-wide generation lock: at most one long speech operation at a time.
// take() hands out a handle, and only that handle can free the slot, so a
// late or refused path can never release someone else's operation.
import { useSyncExternalStore } from 'react';

export type LockChannel = 'project' | 'project-file' | 'design' | 'fine-tuning' | 'task' | 'clone' | 'preview';

export interface LockHandle {
  readonly channel: LockChannel;
  /** Frees the slot if this handle still holds it; later calls do nothing. */
  release(): void;
  /** Whether this handle still holds the slot. */
  readonly active: boolean;
}

type Listener = () => void;

let holder: { channel: LockChannel; handle: LockHandle } | null = null;
const listeners = new Set<Listener>();

function notify(): void {
  for (const l of [...listeners]) {
    try {
      l();
    } catch (e) {
      console.error('[lock] listener failed', e);
    }
  }
}

export function takeLock(channel: LockChannel): LockHandle | null {
  if (holder) return null;
  let released = false;
  const handle: LockHandle = {
    channel,
    release() {
      if (released) return;
      released = true;
      if (holder?.handle === handle) {
        holder = null;
        notify();
      }
    },
    get active() {
      return !released && holder?.handle === handle;
    },
  };
  holder = { channel, handle };
  notify();
  return handle;
}

export function lockHeld(): boolean {
  return holder !== null;
}

export function lockChannel(): LockChannel | null {
  return holder?.channel ?? null;
}

export function subscribeLock(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** The holder's channel (or null), re-rendering on every take and release. */
export function useLockChannel(): LockChannel | null {
  return useSyncExternalStore(subscribeLock, lockChannel, lockChannel);
}

/** The label that refusals insert: the dictionary's, else the channel name. */
export function lockLabel(channel: string, labels: Record<string, unknown> | undefined): string {
  const v = labels?.[channel];
  return typeof v === 'string' && v !== '' ? v : channel;
}
