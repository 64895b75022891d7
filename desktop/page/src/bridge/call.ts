// The one bridge of the page. Tests and stand-alone previews may install another.
import { HttpBridge, tokenFromHash, type Bridge } from './transport';

let current: Bridge | null = null;
let project = '';

export function bridge(): Bridge {
  if (!current) {
    current = new HttpBridge({
      origin: window.location.origin,
      token: tokenFromHash(window.location.hash),
      project: () => project,
    });
  }
  return current;
}

export function setBridge(b: Bridge | null): void {
  current = b;
}

/** Names the project the page has open ("" for none): every call says which project it was made for. */
export function setCallProject(path: string): void {
  project = path;
}

/** The start of the program's refusal of a call made for a project that another page replaced since. */
export const PROJECT_CHANGED = 'project_changed';

/** Whether a failure is that refusal (also when wrapped in an operation's own words). */
export function projectChanged(error: string): boolean {
  return error.startsWith(`${PROJECT_CHANGED}:`) || error.includes(`: ${PROJECT_CHANGED}:`);
}

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return bridge().call<T>(method, ...args);
}

/** This page's id on the program's event stream; "" when the bridge gives none. */
export function pageId(): string {
  return bridge().pageId ?? '';
}

/** Subscribes to a pushed event; returns the unsubscribe function. */
export function onEvent(event: string, fn: (payload: unknown) => void): () => void {
  return bridge().on(event, fn);
}

export type { Bridge } from './transport';
