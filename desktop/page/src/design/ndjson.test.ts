import { describe, expect, it } from 'vitest';
import { LineSplitter, readLines } from './ndjson';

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

describe('LineSplitter', () => {
  it('gives the same objects wherever the text is cut', () => {
    for (let cut = 0; cut <= STREAM.length; cut++) {
      const s = new LineSplitter();
      const got = [...s.push(STREAM.slice(0, cut)), ...s.push(STREAM.slice(cut)), ...s.end()];
      expect(got, `cut at ${cut}`).toEqual(WANT);
    }
  });

  it('handles two cuts and one-character pieces', () => {
    for (let a = 0; a <= STREAM.length; a += 7) {
      for (let b = a; b <= STREAM.length; b += 11) {
        const s = new LineSplitter();
        const got = [
          ...s.push(STREAM.slice(0, a)),
          ...s.push(STREAM.slice(a, b)),
          ...s.push(STREAM.slice(b)),
          ...s.end(),
        ];
        expect(got).toEqual(WANT);
      }
    }
    const s = new LineSplitter();
    expect([...[...STREAM].flatMap((ch) => s.push(ch)), ...s.end()]).toEqual(WANT);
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
