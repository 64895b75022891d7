// Reading a streamed answer of newline-delimited JSON objects as it arrives.

/**
 * Splits text pieces into lines: complete lines are handed on, the unfinished
 * tail waits for the next piece. Lines are trimmed; empty lines and lines that
 * are not JSON objects are skipped.
 */
export class LineSplitter {
  private tail = '';

  push(piece: string): unknown[] {
    const text = this.tail + piece;
    const parts = text.split('\n');
    this.tail = parts.pop() ?? '';
    return parts.flatMap(parseLine);
  }

  /** The last line when the stream ends without a final newline. */
  end(): unknown[] {
    const rest = this.tail;
    this.tail = '';
    return parseLine(rest);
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
 * Reads a response body to its end, calling onLine per object. Bytes are
 * decoded as one UTF-8 stream, so a character cut between pieces survives.
 * Rejects when the body fails or `idleMs` passes without a piece.
 */
export async function readLines(
  body: ReadableStream<Uint8Array>,
  onLine: (obj: Record<string, unknown>) => void,
  idleMs: number,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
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
      for (const o of splitter.push(decoder.decode(chunk.value, { stream: true })))
        onLine(o as Record<string, unknown>);
    }
    for (const o of splitter.push(decoder.decode())) onLine(o as Record<string, unknown>);
    for (const o of splitter.end()) onLine(o as Record<string, unknown>);
  } finally {
    reader.cancel().catch(() => {});
  }
}
