// Puts the speech server's address and token and the model manifest in place
// the way the program does at start, by answering the bridge's calls, so that
// production modules need no setters of their own for tests.
import { setBridge } from '../bridge/call';
import { fetchEndpoint } from '../bridge/endpoint';
import type { Manifest } from '../bridge/types';
import { ensureManifest } from '../models/manifest';
import { FakeBridge } from './fakeBridge';

/** Runs `load` with `answers` added to `bridge` (a fresh one when none), then takes them and their calls back out. */
async function answered(
  answers: Record<string, unknown>,
  bridge: FakeBridge | undefined,
  load: () => Promise<unknown>,
) {
  const b = bridge ?? new FakeBridge();
  const before = { ...b.answers };
  const logged = b.calls.length;
  Object.assign(b.answers, answers);
  setBridge(b);
  try {
    await load();
  } finally {
    b.answers = before;
    b.calls.splice(logged);
    if (!bridge) setBridge(null);
  }
}

/** The speech server's address and token, as fetched at start. */
export function seedEndpoint(base: string, token: string, bridge?: FakeBridge): Promise<void> {
  return answered({ GetTTSServerURL: base, GetTTSToken: token }, bridge, fetchEndpoint);
}

/** The model manifest, as fetched once per page. */
export function seedManifest(manifest: Manifest, bridge?: FakeBridge): Promise<void> {
  return answered({ GetManifest: manifest }, bridge, ensureManifest);
}
