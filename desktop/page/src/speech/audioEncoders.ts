// PCM (32-bit float, mono) to 16-bit WAV or MP3, and Base64 of the bytes.
import { deferredModule } from '../shared/deferredModule';

export const SAMPLE_RATE = 24000;
const MP3_FRAME = 1152;
const MP3_KBPS = 64;

/** The parts one after another in one new array made by `make`. */
function joinArrays<T extends Float32Array | Uint8Array>(parts: T[], make: (length: number) => T): T {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = make(n);
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

export function concatChunks(chunks: Float32Array[]): Float32Array {
  return joinArrays(chunks, (n) => new Float32Array(n));
}

export function floatTo16(samples: Float32Array): Int16Array {
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    let s = samples[i];
    if (!(s >= -1)) s = s > 1 ? 1 : -1; // NaN and -Infinity clamp low
    if (s > 1) s = 1;
    out[i] = Math.trunc(s < 0 ? s * 32768 : s * 32767);
  }
  return out;
}

export function pcmToWavBytes(samples: Float32Array, rate: number = SAMPLE_RATE): Uint8Array {
  return pcm16ToWavBytes(floatTo16(samples), rate);
}

/** A mono 16-bit WAV file (44-byte header, then the samples little-endian) of `pcm` at `rate`. */
export function pcm16ToWavBytes(pcm: Int16Array, rate: number = SAMPLE_RATE): Uint8Array {
  const bytes = new Uint8Array(44 + pcm.length * 2);
  const v = new DataView(bytes.buffer);
  const ascii = (off: number, s: string) => {
    for (let i = 0; i < s.length; i++) bytes[off + i] = s.charCodeAt(i);
  };
  ascii(0, 'RIFF');
  v.setUint32(4, 36 + pcm.length * 2, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, 'data');
  v.setUint32(40, pcm.length * 2, true);
  for (let i = 0; i < pcm.length; i++) v.setInt16(44 + i * 2, pcm[i], true);
  return bytes;
}

const lame = deferredModule(() => import('@breezystack/lamejs'));

/** Loads the MP3 encoder; callers await it before encoding MP3. */
export function audioEncodersReady(): Promise<unknown> {
  return lame.load();
}

/** Throws when the MP3 encoder is not loaded yet (see audioEncodersReady). */
export function pcmToMp3Bytes(samples: Float32Array, rate: number = SAMPLE_RATE): Uint8Array {
  const lib = lame.get();
  if (!lib) throw new Error('the MP3 encoder is not loaded');
  const pcm = floatTo16(samples);
  const enc = new lib.Mp3Encoder(1, rate, MP3_KBPS);
  const parts: Uint8Array[] = [];
  for (let i = 0; i < pcm.length; i += MP3_FRAME) {
    const out = enc.encodeBuffer(pcm.subarray(i, i + MP3_FRAME));
    if (out.length > 0) parts.push(new Uint8Array(out));
  }
  const tail = enc.flush();
  if (tail.length > 0) parts.push(new Uint8Array(tail));
  return joinArrays(parts, (n) => new Uint8Array(n));
}

export function bytesToBase64(bytes: Uint8Array): string {
  // btoa takes a binary string; build it in slices to stay clear of argument limits.
  let bin = '';
  const STEP = 0x8000;
  for (let i = 0; i < bytes.length; i += STEP) {
    bin += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + STEP)));
  }
  return btoa(bin);
}

export function pcmToWavBase64(samples: Float32Array, rate: number = SAMPLE_RATE): string {
  return bytesToBase64(pcmToWavBytes(samples, rate));
}

export function pcmToWavBlob(samples: Float32Array, rate: number = SAMPLE_RATE): Blob {
  return new Blob([pcmToWavBytes(samples, rate) as BlobPart], { type: 'audio/wav' });
}

export function pcmToMp3Base64(samples: Float32Array, rate: number = SAMPLE_RATE): string {
  return bytesToBase64(pcmToMp3Bytes(samples, rate));
}

/** MP3 only for "mp3"; any other format is sent as WAV (the back end converts M4A). */
export function pcmToFormatBase64(samples: Float32Array, format: string, rate: number = SAMPLE_RATE): string {
  return format === 'mp3' ? pcmToMp3Base64(samples, rate) : pcmToWavBase64(samples, rate);
}
