// Reading a streamed answer of newline-delimited JSON objects as it arrives.

/** Longest line kept, in bytes (as the back end reads the clone stream); a longer one ends the reading. */
export const MAX_LINE_BYTES = 64 * 1024;

/**
 * Splits the bytes of a stream into lines: complete lines are handed on, the
 * unfinished tail waits for the next piece. Each byte is looked at once, so a
 * long line costs no more than many short ones. Lines are decoded as UTF-8
 * (a newline byte never falls inside a character) and trimmed; empty lines
 * and lines that are not JSON objects are skipped. A line longer than
 * MAX_LINE_BYTES throws.
 */
export class LineSplitter {
  private tail: Uint8Array[] = [];
  private tailBytes = 0;
  private readonly decoder = new TextDecoder();

  push(piece: Uint8Array): unknown[] {
    const out: unknown[] = [];
    let from = 0;
    for (;;) {
      const nl = piece.indexOf(10, from);
      const end = nl < 0 ? piece.length : nl;
      if (this.tailBytes + (end - from) > MAX_LINE_BYTES)
        throw new Error(`a line of the stream is longer than ${MAX_LINE_BYTES} bytes`);
      if (nl < 0) {
        if (end > from) {
          // A copy: the caller may reuse its buffer.
          this.tail.push(piece.slice(from));
          this.tailBytes += end - from;
        }
        return out;
      }
      out.push(...parseLine(this.line(piece.subarray(from, nl))));
      from = nl + 1;
    }
  }

  /** The last line when the stream ends without a final newline. */
  end(): unknown[] {
    return parseLine(this.line(new Uint8Array(0)));
  }

  /** The waiting tail and `last` as one line's text; the tail is emptied. */
  private line(last: Uint8Array): string {
    let bytes = last;
    if (this.tail.length > 0) {
      bytes = new Uint8Array(this.tailBytes + last.length);
      let at = 0;
      for (const t of this.tail) {
        bytes.set(t, at);
        at += t.length;
      }
      bytes.set(last, at);
      this.tail = [];
      this.tailBytes = 0;
    }
    return this.decoder.decode(bytes);
  }
}

function parseLine(line: string): unknown[] {
  const s = line.trim();
  if (s === '') return [];
  try {
    const v: unknown = JSON.parse(s);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? [v] : [];
  } catch {
    return [];
  }
}

/**
 * Reads a response body to its end, calling onLine per object. Rejects when
 * the body fails, a line is longer than MAX_LINE_BYTES, or `idleMs` passes
 * without a piece.
 */
export async function readLines(
  body: ReadableStream<Uint8Array>,
  onLine: (obj: Record<string, unknown>) => void,
  idleMs: number,
): Promise<void> {
  const reader = body.getReader();
  const splitter = new LineSplitter();
  try {
    for (;;) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const idle = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error('the stream stalled')), idleMs);
      });
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await Promise.race([reader.read(), idle]);
      } finally {
        clearTimeout(timer);
      }
      if (chunk.done) break;
      for (const o of splitter.push(chunk.value)) onLine(o as Record<string, unknown>);
    }
    for (const o of splitter.end()) onLine(o as Record<string, unknown>);
  } finally {
    reader.cancel().catch(() => {});
  }
}
