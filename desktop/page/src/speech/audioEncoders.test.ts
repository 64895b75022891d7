import { beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  concatChunks,
  floatTo16,
  pcmToFormatBase64,
  pcmToMp3Bytes,
  pcmToWavBase64,
  pcmToWavBlob,
  pcmToWavBytes,
  audioEncodersReady,
} from './audioEncoders';

beforeAll(() => audioEncodersReady());

describe('sample conversion', () => {
  it.each([
    [1.0, 32767],
    [-1.0, -32768],
    [1.5, 32767],
    [-7, -32768],
    [0.00002, 0],
    [-0.00002, 0],
    [0.5, 16383],
    [-0.5, -16384],
    [0, 0],
  ])('%f -> %i', (f, i) => {
    expect(floatTo16(new Float32Array([f]))[0]).toBe(i);
  });
});

describe('WAV', () => {
  it('writes the 44-byte header and the samples', () => {
    const bytes = pcmToWavBytes(new Float32Array(2400).fill(0.25), 24000);
    expect(bytes.length).toBe(44 + 4800);
    const v = new DataView(bytes.buffer);
    const ascii = (o: number) => String.fromCharCode(...bytes.subarray(o, o + 4));
    expect(ascii(0)).toBe('RIFF');
    expect(v.getUint32(4, true)).toBe(4836);
    expect(ascii(8)).toBe('WAVE');
    expect(ascii(12)).toBe('fmt ');
    expect(v.getUint32(16, true)).toBe(16);
    expect(v.getUint16(20, true)).toBe(1);
    expect(v.getUint16(22, true)).toBe(1);
    expect(v.getUint32(24, true)).toBe(24000);
    expect(v.getUint32(28, true)).toBe(48000);
    expect(v.getUint16(32, true)).toBe(2);
    expect(v.getUint16(34, true)).toBe(16);
    expect(ascii(36)).toBe('data');
    expect(v.getUint32(40, true)).toBe(4800);
    expect(v.getInt16(44, true)).toBe(8191);
  });

  it('gives the same bytes as Base64 and as a blob', async () => {
    const s = new Float32Array([0, 0.5, -0.5, 1]);
    const b64 = pcmToWavBase64(s);
    expect(Buffer.from(b64, 'base64')).toEqual(Buffer.from(pcmToWavBytes(s)));
    const blob = pcmToWavBlob(s);
    expect(blob.type).toBe('audio/wav');
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(pcmToWavBytes(s));
  });

  it('joins blocks in order', () => {
    const all = concatChunks([new Float32Array([1, 2]), new Float32Array([]), new Float32Array([3])]);
    expect(Array.from(all)).toEqual([1, 2, 3]);
  });
});

function tone(n: number): Float32Array {
  const s = new Float32Array(n);
  for (let i = 0; i < n; i++) s[i] = 0.3 * Math.sin((2 * Math.PI * 440 * i) / 24000);
  return s;
}

describe('MP3', { timeout: 30000 }, () => {
  it('starts with an MPEG-2 layer III frame header', () => {
    const bytes = pcmToMp3Bytes(tone(4800), 24000);
    expect(bytes.length).toBeGreaterThan(300);
    expect(bytes[0]).toBe(0xff);
    expect(bytes[1] & 0xfe).toBe(0xf2); // sync, MPEG-2, layer III
  });

  it.runIf(existsSync('/usr/bin/ffprobe'))('decodes as mono 24 kHz of the right length', () => {
    const dir = mkdtempSync(join(tmpdir(), 'mp3-'));
    try {
      const f = join(dir, 'a.mp3');
      writeFileSync(f, pcmToMp3Bytes(tone(24000), 24000));
      const out = execFileSync('/usr/bin/ffprobe', [
        '-v',
        'error',
        '-show_entries',
        'stream=sample_rate,channels,codec_name:format=duration',
        '-of',
        'json',
        f,
      ]).toString();
      const info = JSON.parse(out);
      expect(info.streams[0]).toMatchObject({ codec_name: 'mp3', sample_rate: '24000', channels: 1 });
      expect(Math.abs(parseFloat(info.format.duration) - 1)).toBeLessThan(0.15);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it.each([
    ['mp3', 'mp3'],
    ['wav', 'wav'],
    ['m4a', 'wav'],
    ['', 'wav'],
  ])('format %s is sent as %s', (format, kind) => {
    const bytes = Buffer.from(pcmToFormatBase64(tone(2400), format), 'base64');
    if (kind === 'wav') expect(bytes.subarray(0, 4).toString()).toBe('RIFF');
    else expect(bytes[0]).toBe(0xff);
  });
});
