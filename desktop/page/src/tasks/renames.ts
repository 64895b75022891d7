// Documents renamed while a batch task runs: the task follows each one to its
// new name for the rest of its work.

const renamed = new Map<string, string>();

/** Notes that the document `from` is now called `to`. */
export function noteRenamed(from: string, to: string): void {
  if (from && to && from !== to) renamed.set(from, to);
}

/** The name a document noted as renamed has now (its own when none was noted). */
export function currentName(name: string): string {
  let n = name;
  const seen = new Set<string>();
  while (renamed.has(n) && !seen.has(n)) {
    seen.add(n);
    n = renamed.get(n)!;
  }
  return n;
}

/** Forgets every noted rename (a new task starts with the names it is given). */
export function forgetRenames(): void {
  renamed.clear();
}
