// A scripted desktop side for page tests: answers calls from a table and
// pushes events on demand.
import type { Bridge, EventHandler } from '../bridge/transport';

export type Answer = unknown | ((...args: unknown[]) => unknown);

export class FakeBridge implements Bridge {
  calls: { method: string; args: unknown[] }[] = [];
  private handlers = new Map<string, Set<EventHandler>>();
  /** The page id a real bridge sends with its event stream (none unless a test sets one). */
  pageId?: string;

  constructor(public answers: Record<string, Answer> = {}) {}

  async call<T>(method: string, ...args: unknown[]): Promise<T> {
    this.calls.push({ method, args });
    if (!(method in this.answers)) throw new Error(`unknown method ${method}`);
    const a = this.answers[method];
    const v = typeof a === 'function' ? await (a as (...x: unknown[]) => unknown)(...args) : a;
    if (v instanceof Error) throw v;
    return v as T;
  }

  on(event: string, fn: EventHandler): () => void {
    let s = this.handlers.get(event);
    if (!s) this.handlers.set(event, (s = new Set()));
    s.add(fn);
    return () => s!.delete(fn);
  }

  emit(event: string, payload: unknown): void {
    for (const fn of [...(this.handlers.get(event) ?? [])]) fn(payload);
  }

  count(method: string): number {
    return this.calls.filter((c) => c.method === method).length;
  }
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await new Promise((r) => setTimeout(r, 0));
}
