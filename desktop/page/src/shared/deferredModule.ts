// A module loaded on first need instead of with the page: the page's first
// paint waits for every byte of script it carries, and a few large libraries
// (language identification, the MP3 encoder) are needed only once the user
// generates audio.

export interface DeferredModule<M> {
  /** Starts loading (once) and resolves when the module is there. */
  load(): Promise<M>;
  /** The module when loaded, else null. */
  get(): M | null;
}

export function deferredModule<M>(loader: () => Promise<M>): DeferredModule<M> {
  let mod: M | null = null;
  let pending: Promise<M> | null = null;
  return {
    load() {
      pending ??= loader().then(
        (m) => (mod = m),
        (e: unknown) => {
          pending = null; // a failed chunk load may be retried
          throw e;
        },
      );
      return pending;
    },
    get: () => mod,
  };
}
