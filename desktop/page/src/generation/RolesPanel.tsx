// Script mode's right column: the roles with their voices; create, delete,
// re-voice and tune them.
import { useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { Check, Loader2, Play, Plus, Settings2, Square, Trash2, X } from 'lucide-react';
import type { Dict } from '../i18n';
import { onEvent } from '../bridge/call';
import { docApi } from '../bridge/documentApi';
import { roleLabel, type DisplayRole } from './voiceParams';
import type { Voice } from '../bridge/types';
import { genderOf, isGenderTag, tagLabel } from '../voices/voiceDisplay';
import { addRole, removeRole, roleInUse, updateRoleVoice } from './voiceOps';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { Modal } from '../shared/ui/dialog';
import { CoverImage } from '../voices/CoverImage';
import { VoiceOptionsDialog } from './VoiceOptionsDialog';
import { VoicePicker } from './VoicePicker';
import { useVoicePreview } from '../voices/usePreview';
import { errorText } from '../shared/errorText';
import { languageName } from '../i18n/languages';

const OWNER = 'roles-panel';

function fail(e: unknown) {
  toast.error(errorText(e));
}

/** Details of the roles' voices, once per key; "voices:updated" fetches them again. */
function useVoiceDetails(keys: string[]): Record<string, Voice | null> {
  const [map, setMap] = useState<Record<string, Voice | null>>({});
  const asked = useRef(new Set<string>());
  const [nonce, setNonce] = useState(0);
  useEffect(
    () =>
      onEvent('voices:updated', () => {
        asked.current.clear();
        setMap({});
        setNonce((n) => n + 1);
      }),
    [],
  );
  const joined = keys.join('\n');
  useEffect(() => {
    for (const k of keys) {
      if (!k || asked.current.has(k)) continue;
      asked.current.add(k);
      docApi
        .GetVoiceDetail(k)
        .then((v) => setMap((m) => ({ ...m, [k]: v && v.key ? v : null })))
        .catch(() => setMap((m) => ({ ...m, [k]: null })));
    }
  }, [joined, nonce]); // eslint-disable-line react-hooks/exhaustive-deps
  return map;
}

export function RolesPanel({
  t,
  language,
  roles,
  selectedRole,
  active = true,
}: {
  t: Dict;
  language: string;
  roles: DisplayRole[];
  selectedRole: string | null;
  active?: boolean;
}) {
  const details = useVoiceDetails(roles.map((r) => r.voiceKey));
  const preview = useVoicePreview(OWNER, active);
  const [adding, setAdding] = useState<string | null>(null);
  const [pickerFor, setPickerFor] = useState<string | null>(null);
  const [optionsFor, setOptionsFor] = useState<DisplayRole | null>(null);
  const [deleting, setDeleting] = useState<{ name: string; inUse: boolean } | null>(null);
  const narrator = t.step1.narrator;

  const confirmAdd = () => {
    const name = (adding ?? '').trim();
    if (!name) return;
    setAdding(null);
    addRole(name).catch(fail);
  };

  return (
    <div data-testid="roles-panel" className="flex flex-col gap-3 p-4">
      {/* The button moves under the heading when both do not fit on one line. */}
      <div className="flex flex-wrap items-center justify-between gap-x-2">
        <h2 className="text-sm font-semibold">{t.scriptPanel.characters}</h2>
        <Button
          variant="ghost"
          className="h-7 px-2"
          onClick={() => setAdding(t.scriptPanel.defaultRoleName(roles.length + 1))}
          data-testid="create-role"
        >
          <Plus size={14} /> {t.scriptPanel.createCharacter}
        </Button>
      </div>
      {adding !== null ? (
        <div className="flex items-center gap-1">
          <input
            autoFocus
            data-testid="role-name-input"
            className="min-w-0 flex-1 rounded border border-zinc-200 px-2 py-1 text-sm dark:border-zinc-700 dark:bg-zinc-900"
            placeholder={t.scriptPanel.roleNamePlaceholder}
            value={adding}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => setAdding(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') confirmAdd();
              if (e.key === 'Escape') setAdding(null);
            }}
          />
          <button type="button" aria-label={t.common.confirm} onClick={confirmAdd} className="p-1">
            <Check size={14} />
          </button>
          <button type="button" aria-label={t.common.cancel} onClick={() => setAdding(null)} className="p-1">
            <X size={14} />
          </button>
        </div>
      ) : null}
      {roles.length === 0 ? (
        <p className="py-4 text-center text-sm text-zinc-500">{t.scriptPanel.noCharacters}</p>
      ) : null}
      {roles.map((r) => {
        const v = r.voiceKey ? details[r.voiceKey] : undefined;
        const shown = roleLabel(r.name, narrator);
        const playing = preview.playingKey === r.voiceKey && !!r.voiceKey;
        const voiceText = !r.voiceKey
          ? t.voicePanel.noVoice
          : v === null
            ? t.voicePanel.voiceNotFound
            : (v?.name ?? t.common.loading);
        const hover = v ? (
          <div>
            <div className="font-medium">{v.name}</div>
            <div>
              {[genderOf(v.tags) ? tagLabel(genderOf(v.tags)!, t) : '', languageName(v.lang, language)]
                .filter(Boolean)
                .join(' · ')}
            </div>
            <div>
              {(v.tags ?? [])
                .filter((x) => !isGenderTag(x))
                .map((x) => tagLabel(x, t))
                .join(', ')}
            </div>
            {v.prompt ? <div>{v.prompt}</div> : null}
          </div>
        ) : null;
        const row = (
          <div
            key={r.name}
            data-testid="role-row"
            data-role={r.name}
            className={cn(
              'flex flex-col gap-1.5 rounded-lg border p-2',
              selectedRole === r.name
                ? 'border-accent-400 bg-accent-50/50 dark:bg-accent-950/30'
                : 'border-zinc-200 dark:border-zinc-800',
            )}
          >
            <div className="flex items-center gap-2">
              <CoverImage cover={v?.cover} size={32} color={r.color} letter={shown.slice(0, 1).toUpperCase()} />
              {r.voiceKey ? (
                <button
                  type="button"
                  aria-label={playing ? t.scriptPanel.stop : t.scriptPanel.playSample}
                  onClick={() => v && void preview.toggle(v)}
                  className="inline-flex h-6 w-6 items-center justify-center rounded-full text-zinc-500 hover:bg-zinc-100 dark:hover:bg-zinc-800"
                >
                  {preview.generatingKey === r.voiceKey ? (
                    <Loader2 size={12} className="animate-spin" />
                  ) : playing ? (
                    <Square size={12} />
                  ) : (
                    <Play size={12} />
                  )}
                </button>
              ) : null}
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-medium">{shown}</div>
                <div className="truncate text-xs text-zinc-500" data-testid="role-voice-name">
                  {voiceText}
                </div>
              </div>
            </div>
            <div className="flex items-center justify-end gap-1">
              <button
                type="button"
                data-testid="role-switch-voice"
                aria-label={t.voicePanel.switchVoice}
                title={t.voicePanel.switchVoice}
                onClick={() => setPickerFor(r.name)}
                className="p-1 text-xs text-accent-600"
              >
                {t.voicePanel.switchVoice}
              </button>
              <button
                type="button"
                aria-label={t.voicePanel.voiceOptions}
                title={t.voicePanel.voiceOptions}
                onClick={() => setOptionsFor(r)}
                className="p-1 text-zinc-500"
              >
                <Settings2 size={14} />
              </button>
              <button
                type="button"
                aria-label={t.scriptPanel.deleteCharacter}
                title={t.scriptPanel.deleteCharacter}
                onClick={() => setDeleting({ name: r.name, inUse: roleInUse(r.name) })}
                className="p-1 text-zinc-500 hover:text-red-600"
              >
                <Trash2 size={14} />
              </button>
            </div>
          </div>
        );
        return hover ? (
          <HoverTip key={r.name} content={hover}>
            {row}
          </HoverTip>
        ) : (
          row
        );
      })}
      <VoicePicker
        t={t}
        open={pickerFor !== null}
        onClose={() => setPickerFor(null)}
        onSelect={(v) => pickerFor !== null && updateRoleVoice(pickerFor, { voiceKey: v.key }).catch(fail)}
        language={language}
      />
      <VoiceOptionsDialog
        t={t}
        open={optionsFor !== null}
        params={optionsFor ?? { voiceKey: '', speed: 1, pitch: 1, volume: 1 }}
        onClose={() => setOptionsFor(null)}
        onUpdate={(patch) => optionsFor && updateRoleVoice(optionsFor.name, patch).catch(fail)}
      />
      <Modal
        open={deleting !== null}
        onOpenChange={(o) => !o && setDeleting(null)}
        title={deleting?.inUse ? t.scriptPanel.cannotDeleteTitle : t.scriptPanel.deleteConfirmTitle}
        description={
          deleting?.inUse
            ? t.scriptPanel.cannotDeleteDesc
            : t.scriptPanel.deleteConfirmDesc(roleLabel(deleting?.name ?? '', narrator))
        }
        testId="delete-role-dialog"
        footer={
          deleting?.inUse ? (
            <Button onClick={() => setDeleting(null)}>{t.common.ok}</Button>
          ) : (
            <>
              <Button variant="ghost" onClick={() => setDeleting(null)}>
                {t.common.cancel}
              </Button>
              <Button
                variant="danger"
                onClick={() => {
                  const name = deleting!.name;
                  setDeleting(null);
                  removeRole(name).catch(fail);
                }}
              >
                {t.scriptPanel.deleteCharacter}
              </Button>
            </>
          )
        }
      />
    </div>
  );
}

/** The role's voice details after the pointer rests on the row for 1.5 s. */
function HoverTip({ content, children }: { content: React.ReactNode; children: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <div
      onMouseEnter={() => {
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setOpen(true), 1500);
      }}
      onMouseLeave={() => {
        clearTimeout(timer.current);
        setOpen(false);
      }}
      className="relative"
    >
      {children}
      {open ? (
        <div className="absolute top-full right-0 z-30 mt-1 max-w-xs rounded-md bg-zinc-900 px-2.5 py-1.5 text-xs text-white shadow-lg dark:bg-zinc-100 dark:text-zinc-900">
          {content}
        </div>
      ) : null}
    </div>
  );
}
