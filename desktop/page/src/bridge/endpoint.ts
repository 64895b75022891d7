// The speech server's address and access token, as the page knows them.
import { api } from './appApi';

export const DEFAULT_TTS_BASE_URL = 'http://127.0.0.1:9876';

let baseURL = DEFAULT_TTS_BASE_URL;
let token = '';
let refreshing: Promise<string> | null = null;

export function normaliseBaseURL(answer: unknown): string | null {
  if (typeof answer !== 'string' || answer === '') return null;
  const trimmed = answer.replace(/\/+$/, '');
  return trimmed === '' ? null : trimmed;
}

export function ttsBaseURL(): string {
  return baseURL;
}

export function ttsStreamURL(base: string = baseURL): string {
  return base.replace(/^http/, 'ws') + '/tts/stream';
}

export function ttsFilePrefix(base: string = baseURL): string {
  return base + '/file/';
}

export function ttsToken(): string {
  return token;
}

/** Whether the page talks to a speech server that the program did not start itself. */
export function isOutsideServer(): boolean {
  return baseURL !== DEFAULT_TTS_BASE_URL;
}

/** First fetch at start: the base URL, then the token; failures keep the defaults. */
export async function fetchEndpoint(): Promise<void> {
  try {
    const b = normaliseBaseURL(await api.GetTTSServerURL());
    if (b) baseURL = b;
  } catch (e) {
    console.warn('[endpoint] GetTTSServerURL failed', e);
  }
  try {
    const t = await api.GetTTSToken();
    if (typeof t === 'string') token = t;
  } catch (e) {
    console.warn('[endpoint] GetTTSToken failed', e);
  }
}

/**
 * Fetches the token again (after every "ready"). Callers that are about to
 * reconnect await the returned promise so that they never use a stale token.
 */
export function refreshToken(): Promise<string> {
  if (refreshing) return refreshing;
  refreshing = api
    .GetTTSToken()
    .then((t) => {
      if (typeof t === 'string') token = t;
      return token;
    })
    .catch(() => token)
    .finally(() => {
      refreshing = null;
    });
  return refreshing;
}

/** The refresh in flight, if any, else the current token. */
export function currentTokenSettled(): Promise<string> {
  return refreshing ?? Promise.resolve(token);
}
