// One text to speech over the speech server's /tts/stream WebSocket.
import { api } from '../bridge/appApi';
import { currentTokenSettled, ttsStreamURL } from '../bridge/endpoint';
import { ensureManifest } from '../models/manifest';
import { serverLossesHeard } from '../shared/serverCrashes';
import { telemetry, ttsReportFields } from '../shared/telemetry';
import { cleanTextForSpeech } from './spokenText';
import { detectLanguage, languageIdentifierReady } from './languageCheck';
import type { VoiceFilesResult } from '../bridge/types';

export interface SynthesisParams {
  text: string;
  voiceKey: string;
  onProgress?: (pct: number) => void;
  trackingFlow?: 'paragraph' | 'file' | 'task';
  trackingEngine?: string;
  /** Ends the request early; it then rejects with an AbortError. */
  signal?: AbortSignal;
  /** Longest silence of the server before the request fails (ms). */
  idleTimeoutMs?: number;
}

export interface SynthesisResult {
  chunks: Float32Array[];
  totalSamples: number;
  unsupportedLanguage?: string;
}

export const DEFAULT_IDLE_TIMEOUT_MS = 120_000;
export const ERR_SOCKET = 'WebSocket error';
export const ERR_CLOSED_NO_AUDIO = 'WebSocket closed unexpectedly without producing audio';
export const ERR_IDLE = 'Speech server stopped responding';
// A stream that broke off after some audio (reset, dropped, no close
// handshake): its audio is cut short, so none of it is kept. Without the word
// "WebSocket": a server that dropped a stalled reader stays ready, so callers
// ask `lostTheServer` whether to wait and speak the cell again.
export const ERR_STREAM_BROKEN = 'The speech stream broke off before the end';
// A stream that broke off while the page heard its server go away: the server
// is lost, whatever a restart has made of it by the time the caller asks.
export const ERR_SERVER_LOST = 'WebSocket broke off: the speech server went away';
// Nothing left to speak: made here for a text that cleans to nothing, and by
// the speech server for one it finds empty.
export const ERR_EMPTY_TEXT = 'Empty text';

/**
 * Whether a failed synthesis lost the speech server, so that the caller waits
 * for it to be ready again and speaks the same cell once more. The socket's
 * own failures (their text names "WebSocket") mean so. A stream that broke off
 * after some audio means so only when the server went away with it: the back
 * end is asked, since it sees a killed or stopped server before its status
 * event reaches the page. A server that stays ready dropped this stream alone,
 * and the cell fails.
 */
export async function lostTheServer(error: string): Promise<boolean> {
  if (error.includes('WebSocket')) return true;
  if (error !== ERR_STREAM_BROKEN) return false;
  try {
    const health = await api.GetTTSServerStatus();
    return health?.status !== 'ready';
  } catch {
    return true;
  }
}

type WSCtor = new (url: string) => WebSocket;

/** The global WebSocket class, looked up at each use (tests in Node put the `ws` package's there). */
function wsCtor(): WSCtor {
  if (typeof WebSocket === 'undefined') throw new Error(ERR_SOCKET);
  return WebSocket;
}

function abortError(): Error {
  const e = new Error('Cancelled');
  e.name = 'AbortError';
  return e;
}

function toFloat32(data: ArrayBuffer | ArrayBufferView): Float32Array {
  const view =
    data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  const n = Math.floor(view.byteLength / 4);
  // Copy into an aligned buffer; a trailing partial sample is dropped.
  const copy = new Uint8Array(n * 4);
  copy.set(view.subarray(0, n * 4));
  return new Float32Array(copy.buffer);
}

export function buildRequest(
  cleaned: string,
  language: string,
  voiceKey: string,
  files: VoiceFilesResult | null,
): Record<string, string> {
  if (voiceKey.startsWith('system:') || !files) {
    return { text: cleaned, language, voice_key: voiceKey, voice_lang: '' };
  }
  const req: Record<string, string> = {
    text: cleaned,
    language,
    voice_key: files.voice_key || voiceKey,
    voice_lang: files.voice_lang || '',
  };
  if (files.mode === 'inline') {
    req.voice_json_content = files.voice_json_content ?? '';
    req.default_voice_base64 = files.default_voice_base64 ?? '';
  } else {
    req.voice_json = files.voice_json ?? '';
    req.default_voice = files.default_voice ?? '';
  }
  return req;
}

export async function generateCellAudio(params: SynthesisParams): Promise<SynthesisResult> {
  const { text, voiceKey } = params;
  const cleaned = cleanTextForSpeech(text);
  const report = (success: boolean, language: string, reason: string, seconds: number) => {
    if (!params.trackingFlow) return;
    const f = ttsReportFields(voiceKey, params.trackingEngine);
    telemetry.ttsGeneration(
      params.trackingFlow,
      f.voiceType,
      f.engine,
      f.modelName,
      success,
      text.length,
      cleaned.length,
      language,
      reason,
      seconds,
    );
  };
  if (cleaned === '') throw new Error(ERR_EMPTY_TEXT);

  let language = 'en';
  try {
    await Promise.all([ensureManifest(), languageIdentifierReady()]);
    const verdict = detectLanguage(cleaned, voiceKey, 'en');
    language = verdict.language;
    const result = await synthesise(params, cleaned, language, verdict.supported ? undefined : verdict.detectedName);
    report(result.totalSamples > 0, language, result.totalSamples > 0 ? '' : 'no_audio', result.elapsed);
    const { elapsed: _elapsed, ...rest } = result;
    return rest;
  } catch (e) {
    const msg = e instanceof Error ? e.message : String(e);
    report(false, language, msg, 0);
    throw e instanceof Error ? e : new Error(msg);
  }
}

async function synthesise(
  params: SynthesisParams,
  cleaned: string,
  language: string,
  unsupported: string | undefined,
): Promise<SynthesisResult & { elapsed: number }> {
  const { voiceKey } = params;
  if (unsupported !== undefined) {
    console.warn(`[TTS] Unsupported language detected: ${unsupported}. Generating with English fallback.`);
  }
  let files: VoiceFilesResult | null = null;
  if (voiceKey !== '' && !voiceKey.startsWith('system:')) {
    try {
      files = await api.GetVoiceFiles(voiceKey);
    } catch {
      files = null;
    }
    if (!files || typeof files !== 'object') throw new Error(`Voice not found: ${voiceKey}`);
  }
  if (params.signal?.aborted) throw abortError();
  const token = await currentTokenSettled();
  const request = buildRequest(cleaned, language, voiceKey, files);
  const started = Date.now();
  const lossesBefore = serverLossesHeard();
  const Ctor = wsCtor();
  const idleMs = params.idleTimeoutMs ?? DEFAULT_IDLE_TIMEOUT_MS;

  return new Promise((resolve, reject) => {
    const chunks: Float32Array[] = [];
    let total = 0;
    let settled = false;
    let idleTimer: ReturnType<typeof setTimeout> | undefined;
    const ws = new Ctor(ttsStreamURL());
    ws.binaryType = 'arraybuffer';

    const finish = (err: Error | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(idleTimer);
      params.signal?.removeEventListener('abort', onAbort);
      try {
        if (ws.readyState === 0 || ws.readyState === 1) ws.close();
      } catch {
        // already closing
      }
      if (err) reject(err);
      else {
        const result: SynthesisResult & { elapsed: number } = {
          chunks,
          totalSamples: total,
          elapsed: (Date.now() - started) / 1000,
        };
        if (unsupported !== undefined) result.unsupportedLanguage = unsupported;
        resolve(result);
      }
    };
    const armIdle = () => {
      clearTimeout(idleTimer);
      if (idleMs > 0) idleTimer = setTimeout(() => finish(new Error(ERR_IDLE)), idleMs);
    };
    const onAbort = () => finish(abortError());
    params.signal?.addEventListener('abort', onAbort);
    armIdle();

    ws.onopen = () => {
      armIdle();
      try {
        ws.send(JSON.stringify({ auth: token }));
        ws.send(JSON.stringify(request));
      } catch {
        finish(new Error(ERR_SOCKET));
      }
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (settled) return;
      armIdle();
      const data = ev.data as unknown;
      if (typeof data !== 'string') {
        if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
          const block = toFloat32(data as ArrayBuffer | ArrayBufferView);
          chunks.push(block);
          total += block.length;
        }
        return;
      }
      let msg: Record<string, unknown>;
      try {
        msg = JSON.parse(data) as Record<string, unknown>;
      } catch {
        return;
      }
      if (!msg || typeof msg !== 'object') return;
      if (typeof msg.error === 'string' && msg.error !== '') return finish(new Error(msg.error));
      if (msg.event === 'progress' && typeof msg.pct === 'number') {
        params.onProgress?.(msg.pct);
        return;
      }
      if (msg.event === 'done') return finish(null);
      if (msg.event === 'error') {
        const m = typeof msg.message === 'string' && msg.message !== '' ? msg.message : 'TTS generation failed';
        return finish(new Error(m));
      }
    };
    // Before any audio, a broken or closed socket means the server is lost or
    // refused; after some audio, only a proper close handshake keeps it (a
    // dropped connection closes with code 1006 and wasClean false).
    const broken = () => new Error(serverLossesHeard() !== lossesBefore ? ERR_SERVER_LOST : ERR_STREAM_BROKEN);
    ws.onerror = () => finish(chunks.length > 0 ? broken() : new Error(ERR_SOCKET));
    ws.onclose = (ev: CloseEvent) => {
      if (settled) return;
      if (chunks.length === 0) finish(new Error(ERR_CLOSED_NO_AUDIO));
      else if (ev.wasClean) finish(null);
      else finish(broken());
    };
  });
}
