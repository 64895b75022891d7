// Voice parameter rules shared by generation and the voice panels.
import type { Cell, FileData, Role, VoiceParams } from '../bridge/types';
import { NARRATOR } from '../bridge/types';
import { speakingRole } from '../speech/narrator';

export interface NormalParams {
  voiceKey: string;
  speed: number;
  pitch: number;
  volume: number;
}

const one = (v: number | undefined | null) => (typeof v === 'number' && Number.isFinite(v) ? v : 1);
const oneIfZero = (v: number | undefined | null) => (typeof v === 'number' && Number.isFinite(v) && v !== 0 ? v : 1);

export function normaliseParams(p: VoiceParams | null | undefined): NormalParams {
  return { voiceKey: p?.voiceKey ?? '', speed: one(p?.speed), pitch: one(p?.pitch), volume: one(p?.volume) };
}

export interface DisplayRole extends NormalParams {
  name: string;
  color: string;
}

export const ROLE_COLORS = [
  '#FF6B6B',
  '#4ECDC4',
  '#45B7D1',
  '#96CEB4',
  '#FFEAA7',
  '#DDA0DD',
  '#98D8C8',
  '#F7DC6F',
  '#BB8FCE',
  '#85C1E9',
  '#F0B27A',
  '#82E0AA',
];

/** A stable colour per role name (Java-style 32-bit string hash). */
export function roleColor(name: string): string {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  return ROLE_COLORS[Math.abs(h) % ROLE_COLORS.length];
}

export function displayRoles(roles: Role[] | null | undefined): DisplayRole[] {
  return (roles ?? []).map((r) => ({
    name: r.name,
    voiceKey: r.voiceKey ?? '',
    speed: oneIfZero(r.speed),
    pitch: oneIfZero(r.pitch),
    volume: oneIfZero(r.volume),
    color: roleColor(r.name),
  }));
}

function isScript(file: FileData | null | undefined): boolean {
  return file?.mode === 'script' && !!file.roles && file.roles.length > 0;
}

/** Speed, pitch and volume that a cell is spoken with (its role's in a script). */
export function synthesisParams(
  cell: Cell,
  file: FileData | null | undefined,
): { speed: number; pitch: number; volume: number } {
  if (isScript(file)) {
    const roles = file!.roles!;
    const r = speakingRole(roles, cell.role || NARRATOR) ?? speakingRole(roles, NARRATOR);
    return { speed: oneIfZero(r?.speed), pitch: oneIfZero(r?.pitch), volume: oneIfZero(r?.volume) };
  }
  const p = cell.voiceParams;
  return { speed: one(p?.speed), pitch: one(p?.pitch), volume: one(p?.volume) };
}

const FIELDS = ['voiceKey', 'speed', 'pitch', 'volume'] as const;

/** Whether overlaying `patch` on `base` changes any of the four values. */
export function patchChanges(base: NormalParams, patch: Partial<NormalParams>): boolean {
  return FIELDS.some((f) => patch[f] !== undefined && patch[f] !== base[f]);
}

export function overlay(base: NormalParams, patch: Partial<NormalParams>): NormalParams {
  const out = { ...base };
  for (const f of FIELDS) if (patch[f] !== undefined) (out as Record<string, unknown>)[f] = patch[f];
  return out;
}

/** The name a role is shown with. */
export function roleLabel(name: string, narrator: string): string {
  return name === NARRATOR ? narrator : name;
}
