import { describe, expect, it } from 'vitest';
import { LineSplitter, MAX_LINE_BYTES, readLines } from './ndjson';

const STREAM =
  '{"index":0,"progress":12.5}\n{"tmp_id":"a1","duration":2.4,"index":0}\n\n  not json  \n[1,2]\n' +
  '{"tmp_id":"b2","duration":3,"index":1,"note":"中文"}\r\n{"tmp_id":"c3","duration":0,"index":2}';
const WANT = [
  { index: 0, progress: 12.5 },
  { tmp_id: 'a1', duration: 2.4, index: 0 },
  { tmp_id: 'b2', duration: 3, index: 1, note: '中文' },
  { tmp_id: 'c3', duration: 0, index: 2 },
];

function bytesStream(pieces: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      for (const p of pieces) c.enqueue(p);
      c.close();
    },
  });
}

const BYTES = new TextEncoder().encode(STREAM);

describe('LineSplitter', () => {
  it('gives the same objects wherever the bytes are cut', () => {
    for (let cut = 0; cut <= BYTES.length; cut++) {
      const s = new LineSplitter();
      const got = [...s.push(BYTES.slice(0, cut)), ...s.push(BYTES.slice(cut)), ...s.end()];
      expect(got, `cut at ${cut}`).toEqual(WANT);
    }
  });

  it('handles two cuts and one-byte pieces', () => {
    for (let a = 0; a <= BYTES.length; a += 7) {
      for (let b = a; b <= BYTES.length; b += 11) {
        const s = new LineSplitter();
        const got = [...s.push(BYTES.slice(0, a)), ...s.push(BYTES.slice(a, b)), ...s.push(BYTES.slice(b)), ...s.end()];
        expect(got).toEqual(WANT);
      }
    }
    const s = new LineSplitter();
    expect([...[...BYTES].flatMap((byte) => s.push(Uint8Array.of(byte))), ...s.end()]).toEqual(WANT);
  });
});

describe('readLines', () => {
  it('decodes UTF-8 cut inside a character at every byte', async () => {
    const bytes = new TextEncoder().encode(STREAM);
    for (let cut = 0; cut <= bytes.length; cut++) {
      const got: unknown[] = [];
      await readLines(bytesStream([bytes.slice(0, cut), bytes.slice(cut)]), (o) => got.push(o), 1000);
      expect(got, `byte cut at ${cut}`).toEqual(WANT);
    }
  });

  it('reads a line of the longest length in pieces, and refuses one byte more', async () => {
    // {"tmp_id":"x...x"} with and without its newline, MAX_LINE_BYTES bytes either way.
    const line = (bytes: number) => `{"tmp_id":"${'x'.repeat(bytes - 13)}"}`;
    for (const [text, fits] of [
      [line(MAX_LINE_BYTES) + '\n', true],
      [line(MAX_LINE_BYTES), true],
      [' ' + line(MAX_LINE_BYTES) + '\n', false],
      [line(MAX_LINE_BYTES + 1), false],
    ] as const) {
      const bytes = new TextEncoder().encode(text);
      const pieces = [0, 1000, 40000, 65535, 65536, bytes.length].map((at, i, a) => bytes.slice(at, a[i + 1]));
      const got: unknown[] = [];
      const reading = readLines(bytesStream(pieces), (o) => got.push(o), 1000);
      if (fits) {
        await reading;
        expect(got).toHaveLength(1);
      } else {
        await expect(reading).rejects.toThrow(`a line of the stream is longer than ${MAX_LINE_BYTES} bytes`);
        expect(got).toEqual([]);
      }
    }
  });

  it('stops reading a line that never ends once it passes the longest length', async () => {
    // 16 MiB in 64 KiB pieces, handed out as they are asked for.
    const piece = new Uint8Array(64 * 1024).fill(0x78);
    let handed = 0;
    const endless = new ReadableStream<Uint8Array>(
      {
        pull(c) {
          if (handed++ < 256) c.enqueue(piece);
          else c.close();
        },
      },
      { highWaterMark: 0 },
    );
    await expect(readLines(endless, () => {}, 1000)).rejects.toThrow('longer than');
    expect(handed).toBeLessThanOrEqual(3);
  });

  it('gives up on a stream that stalls', async () => {
    const stalled = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(new TextEncoder().encode('{"tmp_id":"a","duration":1,"index":0}\n'));
      },
    });
    const got: unknown[] = [];
    await expect(readLines(stalled, (o) => got.push(o), 20)).rejects.toThrow('the stream stalled');
    expect(got).toEqual([{ tmp_id: 'a', duration: 1, index: 0 }]);
  });
});
