// The speech server's design and fine-tuning exchange: candidates streamed
// as NDJSON, their audio, and their removal.
import { currentTokenSettled, ttsBaseURL } from '../bridge/endpoint';
import { readLines } from './ndjson';

export interface Candidate {
  tmpId: string;
  duration: number;
}

export type DesignBody = Record<string, unknown>;

/** Headers must arrive within this; the Ostrel engine may take much longer. */
export const HEADER_LIMIT_MS = { qwen3: 300_000, ostrel: 1_800_000 } as const;
/** Once the answer streams, a gap this long without a byte ends it. */
export const IDLE_LIMIT_MS = 600_000;

export interface StreamHandlers {
  onCandidate: (c: Candidate, index: number) => void;
  onProgress?: (index: number, progress: number) => void;
}

export class DesignError extends Error {}

/**
 * POSTs `body` to {base}{path} and reads the streamed candidates. Rejects with
 * "Failed to generate voice" (plus the server's reason) on a non-2xx answer,
 * "No response body" without a body, and on abort, timeouts and stream errors.
 */
export async function streamCandidates(
  path: '/tts/design' | '/tts/custom',
  body: DesignBody,
  headerLimitMs: number,
  signal: AbortSignal,
  h: StreamHandlers,
  texts: { failed: string; noBody: string },
  idleMs = IDLE_LIMIT_MS,
): Promise<void> {
  const token = await currentTokenSettled();
  const ctl = new AbortController();
  const onAbort = () => ctl.abort();
  signal.addEventListener('abort', onAbort);
  if (signal.aborted) ctl.abort();
  const timer = setTimeout(() => ctl.abort(), headerLimitMs);
  try {
    let res: Response;
    try {
      res = await fetch(ttsBaseURL() + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-TTS-Auth': token },
        body: JSON.stringify(body),
        signal: ctl.signal,
      });
    } finally {
      clearTimeout(timer);
    }
    if (!res.ok) {
      const why = await res.text().catch(() => '');
      throw new DesignError(why ? `${texts.failed}: ${why}` : texts.failed);
    }
    if (!res.body) throw new DesignError(texts.noBody);
    let streamError = '';
    let made = 0;
    await readLines(
      res.body,
      (o) => {
        const index = typeof o.index === 'number' ? o.index : 0;
        if (typeof o.tmp_id === 'string' && o.tmp_id !== '') {
          made++;
          h.onCandidate({ tmpId: o.tmp_id, duration: typeof o.duration === 'number' ? o.duration : 0 }, index);
        } else if (typeof o.progress === 'number') {
          h.onProgress?.(index, o.progress);
        } else if (typeof o.error === 'string') {
          streamError = o.error;
        }
      },
      idleMs,
    );
    if (streamError) {
      console.warn('[design] the server reported', streamError);
      if (!made) throw new DesignError(`${texts.failed}: ${streamError}`);
    }
  } finally {
    signal.removeEventListener('abort', onAbort);
  }
}

/** The candidate's audio as a blob (no token, as the server expects). */
export async function fetchCandidateAudio(tmpId: string, signal?: AbortSignal): Promise<Blob> {
  const res = await fetch(`${ttsBaseURL()}/tmp/${encodeURIComponent(tmpId)}/wav`, { signal });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.blob();
}

/** Drops a candidate on the server (the removal carries the token); failures are ignored. */
export function deleteCandidate(tmpId: string): void {
  currentTokenSettled()
    .then((token) =>
      fetch(`${ttsBaseURL()}/tmp/${encodeURIComponent(tmpId)}`, {
        method: 'DELETE',
        headers: { 'X-TTS-Auth': token },
      }),
    )
    .catch(() => {});
}

/** "0:07" for 7.2 s; "--:--" when not positive. */
export function formatDuration(seconds: number): string {
  if (!(seconds > 0)) return '--:--';
  return '0:' + String(Math.round(seconds)).padStart(2, '0');
}
