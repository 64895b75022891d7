// The model manager dialog: slides and hardware on the left; the model list
// with install state and the download queue, or one model's details, on the right.
import { useEffect, useState } from 'react';
import { ChevronLeft, ChevronRight, Loader2 } from 'lucide-react';
import type { Dict } from '../i18n';
import type { EngineMap } from '../bridge/types';
import { Modal } from '../shared/ui/dialog';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { closeModelManager, useController } from '../shared/controller';
import { useSettings } from '../settings/settings';
import {
  NATIVE,
  availableHere,
  entryOf,
  installState,
  isInstalled,
  languageMatches,
  modelLabel,
  modelLanguages,
  rowOrder,
  shownModelError,
  sizeText,
  speedSummary,
  speedWord,
  summaryTexts,
  tierOf,
} from './catalogue';
import { languageName } from '../i18n/languages';
import { useChooserShown } from '../chooser/chooserShown';
import {
  applySelection,
  cancelDownload,
  chooseModelDir,
  deleteDetail,
  openManager,
  setDict,
  showDetail,
  showList,
  startManager,
  toggleModel,
  updateDetail,
  useManager,
  type ManagerState,
} from './managerStore';

type MM = Dict['modelManager'];

function labelOf(s: ManagerState, id: string): string {
  return modelLabel(s.manifest, id);
}

function Badge({ children, tone = 'zinc', testId }: { children: string; tone?: string; testId?: string }) {
  const tones: Record<string, string> = {
    zinc: 'bg-zinc-100 text-zinc-700 dark:bg-zinc-800 dark:text-zinc-300',
    green: 'bg-emerald-100 text-emerald-800 dark:bg-emerald-900/40 dark:text-emerald-300',
    red: 'bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-300',
    blue: 'bg-sky-100 text-sky-800 dark:bg-sky-900/40 dark:text-sky-300',
  };
  return (
    <span data-testid={testId} className={cn('rounded px-1.5 py-0.5 text-[11px] font-medium', tones[tone])}>
      {children}
    </span>
  );
}

function Bar({ pct }: { pct: number }) {
  return (
    <div className="mt-1 h-1.5 w-full overflow-hidden rounded bg-zinc-200 dark:bg-zinc-800">
      <div className="h-full bg-accent-600" style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
    </div>
  );
}

function Slides({ t, s }: { t: MM; s: ManagerState }) {
  const [index, setIndex] = useState(0);
  const count = t.slides.length + 1;
  useEffect(() => {
    const timer = setInterval(() => setIndex((i) => (i + 1) % count), 8000);
    return () => clearInterval(timer);
  }, [count, index]);
  const hw = s.hardwareInfo;
  const slide = t.slides[index];
  return (
    <div className="flex w-56 shrink-0 flex-col justify-between rounded-xl bg-zinc-50 p-4 dark:bg-zinc-950">
      {slide ? (
        <div>
          <div className="text-xs font-medium text-accent-600">{slide.tag}</div>
          <div className="mt-2 text-lg font-semibold">{slide.title}</div>
          <p className="mt-2 text-sm text-zinc-600 dark:text-zinc-400">{slide.desc}</p>
        </div>
      ) : (
        <div data-testid="model-hardware">
          <div className="text-lg font-semibold">{t.hardware}</div>
          {s.hwLoading ? (
            <div className="mt-2 text-sm">{t.detecting}</div>
          ) : (
            <dl className="mt-2 space-y-1 text-xs">
              {(
                [
                  ['CPU', hw?.cpu],
                  [t.gpuNpu, hw?.gpu],
                  [t.systemRAM, hw?.systemRAM],
                  [t.gpuMemory, hw?.gpuMemory],
                  [t.ggufBackend, s.deviceInfo?.ggufBackend],
                  [t.onnxBackend, s.deviceInfo?.onnxBackend],
                ] as const
              )
                .filter(([, v]) => v)
                .map(([k, v]) => (
                  <div key={k}>
                    <dt className="text-zinc-500">{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
            </dl>
          )}
        </div>
      )}
      <div className="mt-4 flex items-center justify-between">
        <button type="button" aria-label="previous" onClick={() => setIndex((i) => (i + count - 1) % count)}>
          <ChevronLeft size={16} />
        </button>
        <div className="flex gap-1">
          {Array.from({ length: count }, (_, i) => (
            <button
              type="button"
              key={i}
              aria-label={`slide ${i + 1}`}
              onClick={() => setIndex(i)}
              className={cn('h-1.5 w-1.5 rounded-full', i === index ? 'bg-accent-600' : 'bg-zinc-300')}
            />
          ))}
        </div>
        <button type="button" aria-label="next" onClick={() => setIndex((i) => (i + 1) % count)}>
          <ChevronRight size={16} />
        </button>
      </div>
    </div>
  );
}

function ListPanel({
  t,
  s,
  language,
  status,
  engines,
  notAvailable,
}: {
  t: MM;
  s: ManagerState;
  language: string;
  status: string;
  engines: EngineMap;
  notAvailable: string;
}) {
  const appliedIds = s.activeConfigs.map((c) => c.modelId);
  const chosen = s.selected.filter((id) => id !== NATIVE);
  const matches =
    (chosen.length > 0 && chosen.length === appliedIds.length && chosen.every((id) => appliedIds.includes(id))) ||
    (chosen.length === 0 && appliedIds.length === 0 && status === 'ready');
  const repair = s.modelsMissing.length > 0 || s.requiresMissing.length > 0 || s.shareMissing;
  const queueRuns = s.queue.index >= 0;
  const busy = queueRuns || s.applying;
  const missingIds = [...new Set([...s.modelsMissing, ...s.requiresMissing])];
  let main: React.ReactNode = t.enable;
  if (s.queueInfo) main = t.downloadingCount(s.queueInfo.current, s.queueInfo.total);
  else if (s.applying)
    main = (
      <>
        <Loader2 size={14} className="animate-spin" />
        {t.waiting}
      </>
    );
  else if (matches && !repair) main = t.applied;
  else if (repair) main = t.updateAndEnable;
  return (
    <div className="flex min-w-0 flex-1 flex-col">
      <div className="mb-3 text-sm font-medium">{t.selectModels}</div>
      <div className="flex-1 space-y-2 overflow-y-auto pr-1">
        {rowOrder(s.manifest, language).map((e) => {
          const st = s.modelStatus[e.id];
          const applied = appliedIds.includes(e.id);
          const state = installState(e.id, st, applied, s.requiresMissing);
          const langs = modelLanguages(s.manifest, e.id);
          const word = speedWord(e.id, s.rtf[e.id]);
          const progress = s.modelProgress[e.id];
          // A model whose engine this system lacks is shown, but never offered.
          const here = availableHere(e.id, engines);
          const badge =
            s.downloadingModelId === e.id
              ? { text: t.downloadingBadge, tone: 'blue' }
              : !here
                ? { text: notAvailable, tone: 'zinc' }
                : state === 'missing'
                  ? { text: t.missingBadge, tone: 'red' }
                  : state === 'installed'
                    ? { text: t.downloadedBadge, tone: 'green' }
                    : { text: t.pendingBadge, tone: 'zinc' };
          return (
            <div
              key={e.id}
              data-testid={`model-row-${e.id}`}
              onClick={() => showDetail(e.id)}
              className="cursor-pointer rounded-lg border border-zinc-200 p-3 hover:bg-zinc-50 dark:border-zinc-800 dark:hover:bg-zinc-800/50"
            >
              <div className="flex items-center gap-2">
                <input
                  type="checkbox"
                  data-testid={`model-check-${e.id}`}
                  checked={here && s.selected.includes(e.id)}
                  disabled={e.id === NATIVE || busy || !here}
                  onClick={(ev) => ev.stopPropagation()}
                  onChange={() => toggleModel(e.id)}
                />
                <span className="font-medium">{labelOf(s, e.id)}</span>
                <span className="text-xs text-zinc-500">{sizeText(s.manifest, e.id)}</span>
                {e.id !== NATIVE ? (
                  <span className="ml-auto flex flex-wrap gap-1">
                    <Badge tone={badge.tone} testId={`model-state-${e.id}`}>
                      {badge.text}
                    </Badge>
                    {here ? (
                      <Badge>
                        {langs.length === 0 || languageMatches(langs, language)
                          ? t.langSupportedBadge(languageName(language, language))
                          : t.langUnsupportedBadge(languageName(language, language))}
                      </Badge>
                    ) : null}
                    {here && word ? (
                      <Badge>
                        {word === 'fast' ? t.speedTierFast : word === 'slow' ? t.speedTierSlow : t.speedTierVerySlow}
                      </Badge>
                    ) : null}
                  </span>
                ) : null}
              </div>
              <div className="mt-1 text-xs text-zinc-500">{speedSummary(e.id, s.rtf[e.id], summaryTexts(t))}</div>
              {progress ? (
                <div data-testid={`model-progress-${e.id}`} className="mt-1 text-xs">
                  {Math.round(Math.min(progress.pct, 100))}%
                  <Bar pct={progress.pct} />
                </div>
              ) : null}
            </div>
          );
        })}
      </div>
      {missingIds.length > 0 ? (
        <div className="mt-2 text-xs text-red-600">
          {t.componentsMissingNotice(
            new Intl.ListFormat(language, { type: 'conjunction' }).format(missingIds.map((id) => labelOf(s, id))),
          )}
        </div>
      ) : null}
      {s.shareMissing ? <div className="mt-2 text-xs text-red-600">{t.shareMissingNotice}</div> : null}
      {s.error ? (
        <div data-testid="model-error" className="mt-2 text-xs text-red-600">
          ⚠ {shownModelError(s.error, t)}
        </div>
      ) : null}
      <div className="mt-3 flex items-center gap-2 text-xs text-zinc-500">
        <span className="shrink-0 whitespace-nowrap">{t.modelPath}</span>
        <span className="min-w-0 truncate" data-testid="model-dir">
          {s.modelDir}
        </span>
        <Button
          variant="ghost"
          className="h-7 px-2 text-xs"
          disabled={queueRuns}
          onClick={() => void chooseModelDir()}
          data-testid="model-dir-choose"
        >
          {t.selectModelPath}
        </Button>
      </div>
      <div className="mt-3 flex justify-end">
        <Button data-testid="model-apply" disabled={busy || (matches && !repair)} onClick={() => void applySelection()}>
          {main}
        </Button>
      </div>
    </div>
  );
}

function DetailPanel({
  t,
  s,
  retryMsg,
  language,
  engines,
  notAvailable,
}: {
  t: MM;
  s: ManagerState;
  retryMsg: string | null;
  language: string;
  engines: EngineMap;
  notAvailable: string;
}) {
  const id = s.detailModelId ?? NATIVE;
  const e = entryOf(id);
  const native = id === NATIVE;
  const texts = t.models[id] ?? {};
  const st = s.modelStatus[id];
  const installed = isInstalled(id, st);
  const applied = s.activeConfigs.some((c) => c.modelId === id);
  const downloading = s.downloadingModelId === id;
  const progress = s.modelProgress[id];
  const busy = s.queue.index >= 0 || s.applying;
  const rtf = s.rtf[id];
  const mem = tierOf(s.manifest, id)?.tier.memoryRequired ?? texts.memory ?? e?.memory ?? '';
  const feats = e?.features;
  const dicts = st?.installedDicts ?? {};
  const here = availableHere(id, engines);
  const isKokoro = id.startsWith('kokoro') && here;
  const pendingDict = isKokoro && ((s.dictZh && !dicts.zh) || (s.dictJa && !dicts.ja));
  const otherDownloading = s.downloadingModelId !== null && !downloading;
  const deleteButton = (
    <Button
      variant="secondary"
      data-testid="model-delete"
      title={t.removeFiles}
      disabled={s.deleting}
      onClick={() => void deleteDetail()}
    >
      {s.deleting ? t.deleting : s.deleteConfirm ? t.deleteConfirm : t.deleteModel}
    </Button>
  );
  const enable = (text: string) => (
    <Button
      data-testid="model-enable"
      onClick={() => {
        showList();
        void applySelection([id]);
      }}
    >
      {text}
    </Button>
  );
  let actions: React.ReactNode;
  // The running download can always be cancelled, also inside a queue.
  if (downloading)
    actions = (
      <Button variant="secondary" data-testid="model-cancel" onClick={() => void cancelDownload()}>
        {t.cancelDownload}
      </Button>
    );
  else if (busy) actions = null;
  else if (native) actions = <span className="text-sm text-zinc-500">{t.builtinNoDownload}</span>;
  else if (!here)
    // Files left from before can still be removed; nothing is downloaded or enabled.
    actions = (
      <>
        <span data-testid="model-unavailable" className="text-sm text-zinc-500">
          {notAvailable}
        </span>
        {installed ? deleteButton : null}
      </>
    );
  else if (installed && pendingDict)
    actions = (
      <>
        {deleteButton}
        <Button onClick={() => void updateDetail()}>{t.update}</Button>
      </>
    );
  else if (installed)
    actions = (
      <>
        <span className="text-sm text-emerald-700">{t.downloadComplete}</span>
        {deleteButton}
        {s.requiresMissing.includes(id) ? enable(t.updateAndEnable) : !applied ? enable(t.enable) : null}
      </>
    );
  else actions = enable(s.error && !otherDownloading ? t.retry : t.updateAndEnable);

  const check = (on: boolean | undefined) => (on ? '✓' : '✕');
  return (
    <div className="flex min-w-0 flex-1 flex-col" data-testid="model-detail">
      <button type="button" className="mb-3 flex items-center gap-1 text-sm" onClick={showList}>
        <ChevronLeft size={14} /> {t.back}
      </button>
      {s.loading ? (
        <Loader2 className="animate-spin" />
      ) : (
        <dl className="grid grid-cols-[7rem_1fr] gap-y-2 text-sm">
          <dt className="text-zinc-500">{t.fieldModel}</dt>
          <dd>{labelOf(s, id)}</dd>
          <dt className="text-zinc-500">{t.fieldDescription}</dt>
          <dd>{texts.description ?? ''}</dd>
          <dt className="text-zinc-500">{t.fieldFeatures}</dt>
          <dd>
            {t.textToSpeech} {check(feats?.speech)} · {t.voiceDesignLabel} {check(feats?.design)} ·{' '}
            {t.voiceFineTuningLabel} {check(feats?.fineTuning)}
          </dd>
          <dt className="text-zinc-500">{t.fieldMemory}</dt>
          <dd>{mem ? t.memory(mem) : ''}</dd>
          <dt className="text-zinc-500">{t.fieldSpeed}</dt>
          <dd>{!native && rtf !== undefined ? t.speedFormat(rtf) : (texts.speed ?? '')}</dd>
          <dt className="text-zinc-500">{t.fieldDevice}</dt>
          <dd>{!native && s.deviceInfo?.ggufBackend ? s.deviceInfo.ggufBackend : (e?.device ?? '')}</dd>
          <dt className="text-zinc-500">{t.fieldLanguages}</dt>
          <dd>
            {modelLanguages(s.manifest, id)
              .map((code) => languageName(code, language))
              .join(', ')}
            {native ? t.etcAbbr : ''}
          </dd>
        </dl>
      )}
      {downloading && progress ? (
        <div className="mt-4 text-xs" data-testid="model-detail-progress">
          <div className="flex justify-between">
            <span>{useController.getState().downloadState.file || labelOf(s, id)}</span>
            <span>{Math.round(Math.min(progress.pct, 100))}%</span>
          </div>
          <Bar pct={progress.pct} />
          <div className="mt-1 flex justify-between text-zinc-500">
            <span>{t.filesProgress(progress.idx, progress.total)}</span>
            <span>{t.downloadContinue}</span>
          </div>
        </div>
      ) : null}
      {retryMsg ? <div className="mt-2 text-xs text-amber-600">{retryMsg}</div> : null}
      {s.error && !otherDownloading ? (
        <div data-testid="model-error" className="mt-2 text-xs text-red-600">
          ⚠ {shownModelError(s.error, t)}
        </div>
      ) : null}
      {isKokoro ? (
        <div className="mt-3 space-y-1 text-sm">
          {(
            [
              ['zh', t.dictChinese, t.dictChineseSize, s.dictZh],
              ['ja', t.dictJapanese, t.dictJapaneseSize, s.dictJa],
            ] as const
          ).map(([key, name, size, chosen]) => (
            <label key={key} className="flex items-center gap-2">
              <input
                type="checkbox"
                checked={!!dicts[key] || chosen}
                disabled={!!dicts[key] || downloading || busy}
                onChange={(ev) => setDict(key, ev.target.checked)}
              />
              {name} <span className="text-xs text-zinc-500">{dicts[key] ? t.dictInstalled : size}</span>
            </label>
          ))}
        </div>
      ) : null}
      <div className="mt-auto flex items-center justify-end gap-2 pt-4">{actions}</div>
    </div>
  );
}

export function ModelManager({ t }: { t: Dict }) {
  const open = useController((c) => c.modelDialogOpen);
  const dismissable = useController((c) => c.modelDialogDismissable);
  const status = useController((c) => c.status);
  const engines = useController((c) => c.engines);
  const retryMsg = useController((c) => c.downloadState.retryMsg);
  const language = useSettings((st) => st.settings.language) || 'en';
  const s = useManager();
  useEffect(() => startManager(), []);
  useEffect(() => {
    if (open) void openManager();
  }, [open]);
  // Drawn once the choosers open at load are known and none is shown; a
  // chooser opened from the manager itself (the model path) then leaves it
  // drawn beneath.
  const chooserShown = useChooserShown((c) => c.shown);
  const choosersKnown = useChooserShown((c) => c.known);
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    if (!open) setDrawn(false);
    else if (choosersKnown && !chooserShown) setDrawn(true);
  }, [open, chooserShown, choosersKnown]);
  const mm = t.modelManager;
  return (
    <Modal
      open={drawn}
      dismissable={dismissable}
      onOpenChange={(o) => (o ? undefined : closeModelManager())}
      title={mm.title}
      testId="model-manager"
      className="w-[min(880px,calc(100vw-2rem))]"
    >
      <div className="mt-4 flex h-[min(560px,70vh)] gap-4">
        <Slides t={mm} s={s} />
        {s.step === 'detail' && s.detailModelId ? (
          <DetailPanel
            t={mm}
            s={s}
            retryMsg={retryMsg}
            language={language}
            engines={engines}
            notAvailable={t.common.notAvailableHere}
          />
        ) : (
          <ListPanel
            t={mm}
            s={s}
            language={language}
            status={status}
            engines={engines}
            notAvailable={t.common.notAvailableHere}
          />
        )}
      </div>
    </Modal>
  );
}
