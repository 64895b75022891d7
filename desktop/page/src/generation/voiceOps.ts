// The editor's voice operations: a cell's params, the document voice, and
// the roles of a script. Each saves first and then changes the local state.
import { toast } from 'sonner';
import { t } from '../i18n';
import { lockChannel, lockHeld, lockLabel } from '../shared/generationLock';
import { docApi } from '../bridge/documentApi';
import { projectApi } from '../bridge/projectApi';
import { editorHost } from './editorHost';
import { normaliseParams, overlay, patchChanges, synthesisParams, type NormalParams } from './voiceParams';
import { resolveVoiceKey } from '../speech/voiceRules';
import { speakingRole } from '../speech/narrator';
import type { Cell, FileData, Role } from '../bridge/types';

export type ParamsPatch = Partial<NormalParams>;

/** A cell after a params patch: "done" turns "stale" when any value changes. */
export function patchedCell(cell: Cell, base: NormalParams, patch: ParamsPatch): Cell {
  const next = overlay(base, patch);
  const changed = patchChanges(base, patch);
  return { ...cell, voiceParams: next, status: changed && cell.status === 'done' ? 'stale' : cell.status };
}

export async function updateParams(cellId: string, patch: ParamsPatch): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  const cell = host?.cells().find((c) => c.id === cellId);
  if (!host || !file || !cell) return;
  const base = normaliseParams(cell.voiceParams ?? file.defaultVoiceParams);
  const next = patchedCell(cell, base, patch);
  // Only the page's own statuses travel: a cell being generated keeps its stored one.
  const sent: Cell = {
    ...next,
    status: next.status === 'stale' || next.status === 'done' || next.status === 'idle' ? next.status : '',
  };
  await projectApi.SaveCellsDelta(file.fileName, { updated: [sent], inserted: [], deleted: [] });
  host.patchCell(cellId, { voiceParams: next.voiceParams, status: next.status });
  if (next.voiceParams?.voiceKey) host.ensureVoiceMaps([next.voiceParams.voiceKey]);
}

/** The patch as the back end reads it: 0 and "" mean "not given". */
function wirePatch(patch: ParamsPatch): Record<string, unknown> {
  return {
    voiceKey: patch.voiceKey ?? '',
    speed: patch.speed ?? 0,
    pitch: patch.pitch ?? 0,
    volume: patch.volume ?? 0,
  };
}

/** Only the fields the back end will apply (a 0 factor or an empty key is "not given"). */
function givenPatch(patch: ParamsPatch): ParamsPatch {
  const out: ParamsPatch = {};
  if (patch.voiceKey) out.voiceKey = patch.voiceKey;
  for (const f of ['speed', 'pitch', 'volume'] as const) if (patch[f]) out[f] = patch[f];
  return out;
}

export async function setFileVoice(patch: ParamsPatch): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return;
  await docApi.SetFileVoice(file.fileName, wirePatch(patch));
  const p = givenPatch(patch);
  host.patchFile({ defaultVoiceParams: overlay(normaliseParams(file.defaultVoiceParams), p) });
  for (const c of host.cells()) {
    const next = patchedCell(c, normaliseParams(c.voiceParams ?? file.defaultVoiceParams), p);
    host.patchCell(c.id, { voiceParams: next.voiceParams, status: next.status });
  }
  if (p.voiceKey) host.ensureVoiceMaps([p.voiceKey]);
}

export async function updateRoleVoice(roleName: string, patch: ParamsPatch): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return;
  await docApi.UpdateRoleVoice(file.fileName, roleName, wirePatch(patch));
  const p = givenPatch(patch);
  let changed = false;
  const roles: Role[] = (file.roles ?? []).map((r) => {
    if (r.name !== roleName) return r;
    const base = normaliseParams({
      voiceKey: r.voiceKey,
      speed: r.speed || 1,
      pitch: r.pitch || 1,
      volume: r.volume || 1,
    });
    changed = patchChanges(base, p);
    return { ...r, ...overlay(base, p) };
  });
  host.patchFile({ roles });
  if (changed) {
    // Cells without a role of their own speak as the narrator, named or not.
    const narrates = speakingRole(roles, 'auto-narrator')?.name === roleName;
    for (const c of host.cells()) {
      const role = c.role || 'auto-narrator';
      if ((role === roleName || (narrates && role === 'auto-narrator')) && c.status === 'done')
        host.patchCell(c.id, { status: 'stale' });
    }
  }
  if (p.voiceKey) host.ensureVoiceMaps([p.voiceKey]);
}

/** The voice a cell is spoken with: its key and factors. */
function spokenVoice(cell: Cell, file: FileData): string {
  const p = synthesisParams(cell, file);
  return JSON.stringify([resolveVoiceKey(cell, file), p.speed, p.pitch, p.volume]);
}

/** Gives a cell another role; a done cell whose voice that changes turns "stale", as the back end stores it. */
export async function changeCellRole(cellId: string, roleName: string): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return;
  const cell = host.cells().find((c) => c.id === cellId);
  await projectApi.SaveCellsDelta(file.fileName, {
    updated: [{ id: cellId, role: roleName }],
    inserted: [],
    deleted: [],
  });
  const stale =
    !!cell && cell.status === 'done' && spokenVoice(cell, file) !== spokenVoice({ ...cell, role: roleName }, file);
  host.patchCell(cellId, stale ? { role: roleName, status: 'stale' } : { role: roleName });
}

/** Switches the open document between normal and script mode (not while generating). */
export async function toggleScriptMode(toScript: boolean): Promise<boolean> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return false;
  if (lockHeld()) {
    const d = t();
    toast.info(d.generation.cannotSwitchMode(lockLabel(lockChannel() ?? '', d.generation.channelLabel)));
    return false;
  }
  await docApi.ToggleScriptMode(file.fileName, toScript);
  await host.openFile(file.fileName);
  return true;
}

export async function importAsScript(path: string): Promise<void> {
  const host = editorHost();
  const doc = await projectApi.ImportAsScript(path);
  host?.refreshFileList();
  if (doc?.fileName) await host?.openFile(doc.fileName);
}

export async function addRole(name: string): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return;
  await docApi.AddScriptRole(file.fileName, name);
  host.patchFile({ roles: [...(file.roles ?? []), { name, voiceKey: '', speed: 1, pitch: 1, volume: 1 }] });
}

export async function removeRole(name: string): Promise<void> {
  const host = editorHost();
  const file = host?.currentFile();
  if (!host || !file) return;
  await docApi.RemoveScriptRole(file.fileName, name);
  host.patchFile({ roles: (file.roles ?? []).filter((r) => r.name !== name) });
}

/** Whether any loaded cell speaks as this role. */
export function roleInUse(name: string): boolean {
  return (editorHost()?.cells() ?? []).some((c) => (c.role || 'auto-narrator') === name);
}
