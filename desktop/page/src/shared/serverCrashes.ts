// Bookkeeping of speech-server errors: restarts stop after too many in a short time.

export const CRASH_WINDOW_MS = 180_000;
export const CRASH_LIMIT = 4;

/** Keeps the error times of the window, adds `now`, and tells whether the limit is reached. */
export function recordCrash(times: readonly number[], now: number): { times: number[]; limitReached: boolean } {
  const kept = times.filter((t) => now - t < CRASH_WINDOW_MS);
  kept.push(now);
  return { times: kept, limitReached: kept.length >= CRASH_LIMIT };
}

/** The first status value from the status query. */
export function statusFromQuery(status: unknown): 'offline' | 'starting' | 'ready' | 'error' {
  if (status === 'ready' || status === 'starting' || status === 'error') return status;
  if (status === 'loading') return 'starting';
  return 'offline';
}

/** The status that a `tts:status` event sets, or null when it changes nothing. */
export function statusFromEvent(status: unknown): 'offline' | 'starting' | 'ready' | 'error' | null {
  switch (status) {
    case 'ready':
      return 'ready';
    case 'starting':
      return 'starting';
    case 'error':
    case 'failed':
      return 'error';
    case 'stopped':
      return 'offline';
    default:
      return null;
  }
}

let lossesHeard = 0;

/** Notes a status event saying that the speech server went away (it failed or was stopped). */
export function noteServerLoss(): void {
  lossesHeard++;
}

/**
 * How many times this page has heard the speech server go away. A stream that
 * broke off while this count moved lost its server, even when a restart has
 * made a new server ready before the stream's caller asks about it.
 */
export function serverLossesHeard(): number {
  return lossesHeard;
}
