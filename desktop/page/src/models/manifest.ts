// The model manifest, fetched once per page and then kept.
import { api } from '../bridge/appApi';
import type { Manifest } from '../bridge/types';

let manifest: Manifest | null = null;
let loading: Promise<Manifest | null> | null = null;

export function ensureManifest(): Promise<Manifest | null> {
  if (manifest) return Promise.resolve(manifest);
  if (!loading) {
    loading = api
      .GetManifest()
      .then((m) => {
        if (m && typeof m === 'object' && m.models) manifest = m;
        return manifest;
      })
      .catch((e) => {
        console.warn('[manifest] load failed', e);
        return null;
      })
      .finally(() => {
        loading = null;
      });
  }
  return loading;
}

export function currentManifest(): Manifest | null {
  return manifest;
}
