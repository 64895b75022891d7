// The text of a failure as the page shows it.

/**
 * A bridge call rejects with an Error whose message is the desktop program's
 * bare error text; a thrown string is taken as it is. Anything else answers
 * "", so that callers can fall back to a text of their own.
 */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return '';
}
