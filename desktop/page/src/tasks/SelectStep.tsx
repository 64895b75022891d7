// Step 1 of a batch task: the document table with its selection and
// configuration status, and the voice configuration of the active document
// (its roles or voices, copying another document's configuration).
import { useEffect, useMemo, useState } from 'react';
import { Loader2, Pause, Play } from 'lucide-react';
import type { Dict } from '../i18n';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { Modal } from '../shared/ui/dialog';
import { CoverImage } from '../voices/CoverImage';
import { useVoicePreview } from '../voices/usePreview';
import { docApi } from '../bridge/documentApi';
import { editorHost } from '../generation/editorHost';
import { displayRoles, roleLabel } from '../generation/voiceParams';
import type { Voice } from '../bridge/types';
import { refreshFiles } from '../workspace/projectStore';
import { currentLanguage } from '../settings/settings';
import { splitFileName } from '../workspace/workspaceRules';
import { applyPreview, computePreview, type CopyPreview } from './copyPreview';
import { reloadFacts } from './factsCache';
import { taskApi } from './taskApi';
import { configStatus, isScript, taskStats, type TaskFacts } from './taskFacts';
import { languageName } from '../i18n/languages';

const PREVIEW_OWNER = 'task';

interface Props {
  t: Dict;
  listed: string[];
  facts: Record<string, TaskFacts>;
  openName: string | null;
  selected: string[];
  setSelected: (f: (sel: string[]) => string[]) => void;
  active: string | null;
  setActive: (f: string | null) => void;
}

export function SelectStep({ t, listed, facts, openName, selected, setSelected, active, setActive }: Props) {
  const stats = taskStats(listed, facts);
  const allSelected = listed.length > 0 && selected.length === listed.length;
  const toggle = (f: string) => setSelected((sel) => (sel.includes(f) ? sel.filter((x) => x !== f) : [...sel, f]));
  const statusLabel = {
    generated: t.taskDashboard.generated,
    configured: t.taskDashboard.configured,
    unconfigured: t.taskDashboard.unconfigured,
  };

  return (
    <div className="flex h-full min-h-0">
      <section className="flex min-w-0 flex-1 flex-col p-4">
        <div className="mb-2 flex items-center gap-4 text-xs text-zinc-600 dark:text-zinc-300">
          <span data-testid="task-selected-count">{t.step1.selectedLabel(selected.length, listed.length)}</span>
          {stats.generated > 0 && <span className="text-green-600">{t.step1.generated(stats.generated)}</span>}
          <span className="text-accent-600">{t.step1.configured(stats.configured - stats.generated)}</span>
          <span className="text-amber-600">{t.step1.unconfigured(stats.unconfigured)}</span>
        </div>
        {listed.length === 0 ? (
          <p data-testid="task-no-files" className="p-8 text-center text-sm text-zinc-500">
            {t.step1.noFilesInProject}
          </p>
        ) : (
          <table data-testid="task-files" className="w-full text-left text-sm">
            <thead className="text-xs text-zinc-500">
              <tr>
                <th className="w-8 p-2">
                  <input
                    type="checkbox"
                    data-testid="task-select-all"
                    aria-label="select all"
                    checked={allSelected}
                    onChange={() => setSelected(() => (allSelected ? [] : [...listed]))}
                  />
                </th>
                <th className="p-2">{t.step1.name}</th>
                <th className="p-2">{t.step1.mode}</th>
                <th className="p-2">{t.step1.paragraph}</th>
                <th className="p-2">{t.step1.status}</th>
              </tr>
            </thead>
            <tbody>
              {listed.map((f) => {
                const fx = facts[f];
                const st = configStatus(fx);
                const { name, format } = splitFileName(f);
                return (
                  <tr
                    key={f}
                    data-testid="task-row"
                    data-file={f}
                    data-status={st}
                    onClick={() => setActive(f)}
                    className={cn(
                      'cursor-pointer border-t border-zinc-100 dark:border-zinc-800',
                      active === f
                        ? 'bg-accent-50 dark:bg-accent-900/20'
                        : 'hover:bg-zinc-50 dark:hover:bg-zinc-800/50',
                    )}
                  >
                    <td className="p-2" onClick={(e) => e.stopPropagation()}>
                      <input
                        type="checkbox"
                        data-testid="task-row-check"
                        aria-label={f}
                        checked={selected.includes(f)}
                        onChange={() => toggle(f)}
                      />
                    </td>
                    <td className="p-2">
                      <span className="font-medium">{name}</span>
                      {format && <span className="ml-2 text-xs uppercase text-zinc-400">{format}</span>}
                    </td>
                    <td className="p-2">{isScript(fx) ? t.step1.script : t.step1.normal}</td>
                    <td className="p-2 tabular-nums">{fx ? `${fx.generatedCells}/${fx.totalCells}` : '—'}</td>
                    <td className="p-2">
                      <span
                        className={cn(
                          'rounded px-2 py-0.5 text-xs',
                          st === 'generated'
                            ? 'bg-green-100 text-green-700'
                            : st === 'configured'
                              ? 'bg-accent-100 text-accent-700'
                              : 'bg-amber-100 text-amber-700',
                        )}
                      >
                        {statusLabel[st]}
                      </span>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </section>
      <aside className="w-80 shrink-0 overflow-auto border-l border-zinc-200 p-4 dark:border-zinc-800">
        <VoiceConfig t={t} listed={listed} facts={facts} openName={openName} active={active} />
      </aside>
    </div>
  );
}

/** Voices of the rows, read for the sorted distinct keys; late answers for another document are dropped. */
function useVoices(keys: string[], forFile: string | null): Voice[] {
  const [voices, setVoices] = useState<Voice[]>([]);
  const joined = keys.join('\n');
  useEffect(() => {
    let live = true;
    const list = joined ? joined.split('\n') : [];
    Promise.all(list.map((k) => docApi.GetVoiceDetail(k)))
      .then((vs) => live && setVoices(vs.map((v, i) => (v && v.key ? v : { key: list[i] }))))
      .catch(() => live && setVoices([]));
    return () => {
      live = false;
    };
  }, [joined, forFile]);
  return voices;
}

function VoiceConfig({
  t,
  listed,
  facts,
  openName,
  active,
}: {
  t: Dict;
  listed: string[];
  facts: Record<string, TaskFacts>;
  openName: string | null;
  active: string | null;
}) {
  const fx = active ? facts[active] : undefined;
  const script = isScript(fx);
  const roles = useMemo(() => (script ? displayRoles(fx?.roles) : []), [script, fx?.roles]);
  const keys = useMemo(() => {
    const ks = script ? roles.map((r) => r.voiceKey) : (fx?.voiceKeys ?? []);
    return [...new Set(ks.filter((k) => !!k))].sort();
  }, [script, roles, fx?.voiceKeys]);
  const voices = useVoices(keys, active);
  const byKey = new Map(voices.map((v) => [v.key, v]));
  const preview = useVoicePreview(PREVIEW_OWNER);
  const ui = currentLanguage();

  if (!active) {
    return (
      <div data-testid="task-voice-config" className="text-sm text-zinc-500">
        <h3 className="mb-2 font-medium text-zinc-800 dark:text-zinc-100">{t.step1.voiceConfig}</h3>
        <p>{t.step1.noFileSelected}</p>
        <p className="text-xs">{t.step1.clickRowHint}</p>
      </div>
    );
  }

  const previewButton = (v: Voice | undefined) =>
    v && v.name ? (
      <button
        type="button"
        className="ml-auto rounded p-1 hover:bg-zinc-100 dark:hover:bg-zinc-800"
        aria-label={t.miniVoiceLibrary.playPreview}
        onClick={() => void preview.toggle(v)}
      >
        {preview.generatingKey === v.key ? (
          <Loader2 size={14} className="animate-spin" />
        ) : preview.playingKey === v.key ? (
          <Pause size={14} />
        ) : (
          <Play size={14} />
        )}
      </button>
    ) : null;

  return (
    <div data-testid="task-voice-config" className="flex flex-col gap-3 text-sm">
      <h3 className="font-medium text-zinc-800 dark:text-zinc-100">
        {script ? t.scriptPanel.characters : t.step1.voices}
      </h3>
      {script ? (
        roles.length === 0 ? (
          <p className="text-zinc-500">{t.step1.noCharactersConfigured}</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {roles.map((r) => {
              const v = r.voiceKey ? byKey.get(r.voiceKey) : undefined;
              return (
                <li key={r.name} data-testid="task-role-row" className="flex items-center gap-2">
                  <CoverImage
                    cover={v?.cover as string | undefined}
                    size={28}
                    color={r.color}
                    letter={r.name.slice(0, 1)}
                  />
                  <span className="font-medium">{roleLabel(r.name, t.step1.narrator)}</span>
                  <span className="truncate text-zinc-500">
                    {r.voiceKey ? v?.name || r.voiceKey : t.voicePanel.noVoice}
                  </span>
                  {r.voiceKey && previewButton(v)}
                </li>
              );
            })}
          </ul>
        )
      ) : keys.length === 0 ? (
        <p className="text-zinc-500">{t.step1.noVoicesAssigned}</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {keys.map((k) => {
            const v = byKey.get(k);
            return (
              <li key={k} data-testid="task-voice-row" className="flex items-center gap-2">
                <CoverImage cover={v?.cover as string | undefined} size={28} />
                <span className="min-w-0 truncate font-medium">{v?.name || k}</span>
                {/* A language name is one word: the voice's name gives way, never the tag. */}
                <span data-testid="task-voice-lang" className="shrink-0 text-xs whitespace-nowrap text-zinc-500">
                  {languageName(v?.lang, ui)}
                </span>
                {previewButton(v)}
              </li>
            );
          })}
        </ul>
      )}
      <CopyConfig t={t} listed={listed} facts={facts} openName={openName} active={active} />
    </div>
  );
}

/** Opens a document and sets its mode when the back end has no facts of it yet. */
async function prepareTarget(file: string, mode: string, facts: Record<string, TaskFacts>): Promise<void> {
  if (facts[file]) return;
  await taskApi.OpenFile(file);
  await taskApi.InitFileMode(file, mode || 'normal', currentLanguage());
}

async function afterApply(files: string[], openName: string | null): Promise<void> {
  await refreshFiles();
  for (const f of files) await reloadFacts(f);
  // The editor shows the document as it was: read it again.
  if (openName && files.includes(openName)) await editorHost()?.openFile(openName);
}

function previewLines(t: Dict, p: CopyPreview, names: Record<string, string>, distinctKeys: boolean): string[] {
  if (p.mode === 'normal') {
    const name = names[p.voiceKey] || p.voiceKey;
    return [t.step1.willApply(distinctKeys ? `${name} (×${p.count})` : name), t.step1.overwritesAll];
  }
  return p.roles.map(
    (r) =>
      `${r.kind === 'direct' ? '✓' : '~'} ${roleLabel(r.role, t.step1.narrator)} → ${names[r.voiceKey] || r.voiceKey}${
        r.kind === 'fallback' ? ` ${t.step1.fallback}` : ''
      }`,
  );
}

function CopyConfig({
  t,
  listed,
  facts,
  openName,
  active,
}: {
  t: Dict;
  listed: string[];
  facts: Record<string, TaskFacts>;
  openName: string | null;
  active: string;
}) {
  const fx = facts[active];
  const mode = fx?.mode || 'normal';
  const sameMode = (f: string) => (facts[f]?.mode || 'normal') === mode;
  const activeStatus = configStatus(fx);
  const unconfiguredTargets = listed.filter(
    (f) => f !== active && configStatus(facts[f]) === 'unconfigured' && (!facts[f] || sameMode(f)),
  );
  const sources = listed.filter((f) => f !== active && configStatus(facts[f]) !== 'unconfigured' && sameMode(f));
  const [confirm, setConfirm] = useState(false);
  const [open, setOpen] = useState(false);
  const [source, setSource] = useState('');
  const [preview, setPreview] = useState<CopyPreview | null>(null);
  const [analyzing, setAnalyzing] = useState(false);
  const [applying, setApplying] = useState(false);
  const [names, setNames] = useState<Record<string, string>>({});

  useEffect(() => {
    setSource('');
    setPreview(null);
  }, [active]);

  useEffect(() => {
    let live = true;
    setPreview(null);
    if (!source || !facts[source]) return;
    setAnalyzing(true);
    computePreview(source, facts[source], fx)
      .then(async (p) => {
        if (!live) return;
        setPreview(p);
        const keys = p ? (p.mode === 'normal' ? [p.voiceKey] : p.roles.map((r) => r.voiceKey)) : [];
        const got: Record<string, string> = {};
        for (const k of new Set(keys)) {
          try {
            const v = await docApi.GetVoiceDetail(k);
            if (v?.name) got[k] = v.name;
          } catch {
            // The key stands in for the name.
          }
        }
        if (live) setNames(got);
      })
      .catch(() => live && setPreview(null))
      .finally(() => live && setAnalyzing(false));
    return () => {
      live = false;
    };
    // The preview follows the source and the active document, not every facts refresh.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source, active]);

  const applyToAll = async () => {
    setConfirm(false);
    setApplying(true);
    const done: string[] = [];
    try {
      for (const f of unconfiguredTargets) {
        await prepareTarget(f, mode, facts);
        const target = facts[f] ?? (await taskApi.GetFileTaskMeta(f));
        const p = await computePreview(active, fx!, target);
        if (!p) continue;
        await applyPreview(f, p);
        done.push(f);
      }
    } catch (e) {
      console.warn('[task] applying the configuration failed', e);
    } finally {
      await afterApply(done, openName);
      setApplying(false);
    }
  };

  const applySource = async () => {
    if (!preview) return;
    setApplying(true);
    try {
      await prepareTarget(active, preview.mode, facts);
      let p = preview;
      if (p.mode === 'script' && !fx) {
        // The document's roles are known only now that it has been opened.
        p = (await computePreview(source, facts[source], await taskApi.GetFileTaskMeta(active))) ?? p;
      }
      await applyPreview(active, p);
      setOpen(false);
      await afterApply([active], openName);
    } catch (e) {
      console.warn('[task] applying the configuration failed', e);
    } finally {
      setApplying(false);
    }
  };

  const distinct = preview?.mode === 'normal' && preview.distinctKeys > 1;
  return (
    <>
      {fx?.hasVoice && unconfiguredTargets.length > 0 && (
        <Button variant="secondary" data-testid="task-apply-all" disabled={applying} onClick={() => setConfirm(true)}>
          {t.step1.applyToAll(unconfiguredTargets.length)}
        </Button>
      )}
      <Modal
        open={confirm}
        onOpenChange={setConfirm}
        title={t.step1.applyToAllConfirm(unconfiguredTargets.length)}
        footer={
          <>
            <Button variant="secondary" onClick={() => setConfirm(false)}>
              {t.common.cancel}
            </Button>
            <Button data-testid="task-apply-all-confirm" onClick={() => void applyToAll()}>
              {t.common.confirm}
            </Button>
          </>
        }
      />
      {(activeStatus === 'unconfigured' || sources.length > 0) && (
        <div className="rounded-lg border border-zinc-200 dark:border-zinc-700">
          <button
            type="button"
            data-testid="task-use-other"
            className="w-full px-3 py-2 text-left font-medium"
            onClick={() => setOpen(!open)}
          >
            {t.step1.useOtherConfig}
          </button>
          {open && (
            <div className="flex flex-col gap-2 px-3 pb-3">
              {sources.length === 0 ? (
                <p className="text-zinc-500">
                  {mode === 'script' ? t.step1.noConfiguredScriptFiles : t.step1.noConfiguredNormalFiles}
                </p>
              ) : (
                <>
                  <label className="text-xs text-zinc-500" htmlFor="task-copy-source">
                    {t.step1.useVoiceSameAs}
                  </label>
                  <select
                    id="task-copy-source"
                    data-testid="task-copy-source"
                    className="rounded border border-zinc-200 bg-white p-1 dark:border-zinc-700 dark:bg-zinc-900"
                    value={source}
                    onChange={(e) => setSource(e.target.value)}
                  >
                    <option value="">{t.step1.selectSource}</option>
                    {sources.map((f) => (
                      <option key={f} value={f}>
                        {f}
                      </option>
                    ))}
                  </select>
                  {analyzing && <p className="text-xs text-zinc-500">{t.step1.analyzing}</p>}
                  {preview && (
                    <ul data-testid="task-copy-preview" className="text-xs">
                      {previewLines(t, preview, names, distinct).map((l) => (
                        <li key={l}>{l}</li>
                      ))}
                    </ul>
                  )}
                  <Button
                    data-testid="task-copy-apply"
                    disabled={!source || !preview || applying}
                    onClick={() => void applySource()}
                  >
                    {t.step1.apply}
                  </Button>
                </>
              )}
            </div>
          )}
        </div>
      )}
    </>
  );
}
