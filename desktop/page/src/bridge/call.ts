// The one bridge of the page. Tests and stand-alone previews may install another.
import { HttpBridge, tokenFromHash, type Bridge } from './transport';

let current: Bridge | null = null;

export function bridge(): Bridge {
  if (!current) {
    current = new HttpBridge({ origin: window.location.origin, token: tokenFromHash(window.location.hash) });
  }
  return current;
}

export function setBridge(b: Bridge | null): void {
  current = b;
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
