// Copying one document's voice configuration to another: what would be
// applied (the preview) and applying it.
import { docApi } from '../bridge/documentApi';
import type { Cell } from '../bridge/types';
import type { TaskFacts } from './taskFacts';
import { loadAllCells } from '../bridge/projectApi';

export interface RoleMapping {
  role: string;
  voiceKey: string;
  /** "direct" when the source has a role of that name, "fallback" otherwise. */
  kind: 'direct' | 'fallback';
}

export type CopyPreview =
  { mode: 'script'; roles: RoleMapping[] } | { mode: 'normal'; voiceKey: string; count: number; distinctKeys: number };

/**
 * The key used by most of the source's roles (the first to reach the highest
 * count), else the first role key, else "".
 */
export function fallbackRoleKey(roles: readonly { voiceKey?: string }[]): string {
  const counts = new Map<string, number>();
  let best = '';
  let bestCount = 0;
  for (const r of roles) {
    if (!r.voiceKey) continue;
    const n = (counts.get(r.voiceKey) ?? 0) + 1;
    counts.set(r.voiceKey, n);
    if (n > bestCount) {
      best = r.voiceKey;
      bestCount = n;
    }
  }
  return best;
}

/** Script to script: each target role gets the source role of its name, else the fallback key. */
export function scriptPreview(source: TaskFacts, target: TaskFacts): CopyPreview | null {
  const srcRoles = (source.roles ?? []).filter((r) => !!r.voiceKey);
  const byName = new Map(srcRoles.map((r) => [r.name, r.voiceKey as string]));
  const fallback = fallbackRoleKey(srcRoles);
  const roles: RoleMapping[] = [];
  for (const r of target.roles ?? []) {
    const direct = byName.get(r.name);
    if (direct) roles.push({ role: r.name, voiceKey: direct, kind: 'direct' });
    else if (fallback) roles.push({ role: r.name, voiceKey: fallback, kind: 'fallback' });
  }
  return roles.length > 0 ? { mode: 'script', roles } : null;
}

/** Voice key counts over cells, in order of first appearance. */
export function countCellKeys(cells: readonly Cell[]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const c of cells) {
    const k = c.voiceParams?.voiceKey;
    if (k) out[k] = (out[k] ?? 0) + 1;
  }
  return out;
}

/** The dominant key of the counts: the highest count, the first one in the counts' order on ties. */
export function normalPreview(counts: Record<string, number>): CopyPreview | null {
  let key = '';
  let best = 0;
  const entries = Object.entries(counts);
  for (const [k, n] of entries) {
    if (n > best) {
      key = k;
      best = n;
    }
  }
  return key ? { mode: 'normal', voiceKey: key, count: best, distinctKeys: entries.length } : null;
}

/**
 * The preview of copying `source`'s voices to `target`. A normal source
 * without key counts is counted over all its cells, read by pages of 100.
 */
export async function computePreview(
  sourceFile: string,
  source: TaskFacts,
  target: TaskFacts | undefined,
): Promise<CopyPreview | null> {
  if (source.mode === 'script') return target ? scriptPreview(source, target) : null;
  if (source.voiceKeyCount && Object.keys(source.voiceKeyCount).length > 0) return normalPreview(source.voiceKeyCount);
  const { cells } = await loadAllCells(sourceFile);
  return normalPreview(countCellKeys(cells));
}

/** Applies a preview to `targetFile`: the dominant key to every cell, or each role's key; factors 1. */
export async function applyPreview(targetFile: string, preview: CopyPreview): Promise<void> {
  const params = (voiceKey: string) => ({ voiceKey, speed: 1, pitch: 1, volume: 1 });
  if (preview.mode === 'normal') {
    await docApi.SetFileVoice(targetFile, params(preview.voiceKey));
    return;
  }
  for (const r of preview.roles) await docApi.UpdateRoleVoice(targetFile, r.role, params(r.voiceKey));
}
