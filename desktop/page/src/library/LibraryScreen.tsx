// The voice library: categories, search and filters, and one card per voice
// with its preview, favourite and project toggles, and for the user's own
// voices rename, cover and delete. `compact` is the picker's form.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, Loader2, Play, Search, Square, Star, Trash2, User, X } from 'lucide-react';
import { toast } from 'sonner';
import { onEvent } from '../bridge/call';
import type { Voice } from '../bridge/types';
import { tagLabel } from '../voices/voiceDisplay';
import type { Dict } from '../i18n';
import { languageName } from '../i18n/languages';
import { useVoicePreview } from '../voices/usePreview';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { Modal } from '../shared/ui/dialog';
import { Tip } from '../shared/ui/tooltip';
import { engineUsable, openModelManager, useController } from '../shared/controller';
import { currentManifest } from '../models/manifest';
import { availableHere, engineAvailableHere } from '../models/catalogue';
import { useProject } from '../workspace/projectStore';
import { useSettings } from '../settings/settings';
import type { ScreenProps } from '../shared/screenProps';
import { voiceApi } from './api';
import { CoverPicker } from './CoverPicker';
import {
  CATEGORIES,
  CATEGORY_ENGINE,
  emptyListTexts,
  isDesignedKind,
  modelsSupporting,
  type Category,
  type VoiceCard,
} from './rules';
import { useLibrary, type LibraryEntry } from './useLibrary';

const OWNER = 'voice-library';

function categoryLabel(c: Category, t: Dict): string {
  const l = t.voiceLibrary;
  return {
    project: l.project,
    designed: l.designed,
    system: l.system,
    kokoro: l.kokoro,
    ostrel: l.ostrel,
    native: l.native,
    usually: l.usuallyUsed,
  }[c];
}

function categoryTip(c: Category, t: Dict): string | null {
  const l = t.voiceLibrary;
  return (
    { system: l.systemTooltip, kokoro: l.kokoroTooltip, ostrel: l.ostrelTooltip, native: l.nativeTooltip }[
      c as string
    ] ?? null
  );
}

function engineBadge(engine: string): string {
  return engine === 'qwen3' ? 'Qwen3-TTS' : engine === 'ostrel' ? 'Ostrel' : engine;
}

export function LibraryScreen({ t, active }: ScreenProps) {
  return <VoiceLibrary t={t} active={active} />;
}

export function VoiceLibrary({
  t,
  active,
  compact = false,
  onSelect,
}: {
  t: Dict;
  active: boolean;
  compact?: boolean;
  onSelect?: (v: Voice) => void;
}) {
  const ui = useSettings((s) => s.settings.language) || 'en';
  const projectOpen = !!useProject((s) => s.project);
  const refreshKey = useController((s) => s.voiceLibRefreshKey);
  const rootCategory = useController((s) => s.libDefaultCategory);
  const rootNonce = useController((s) => s.libCategoryNonce);
  // The picker keeps a category of its own, starting at the project's voices.
  const defaultCategory = compact ? (projectOpen ? 'project' : 'designed') : rootCategory;
  const categoryNonce = compact ? 0 : rootNonce;
  const engines = useController((s) => s.engines);
  const lib = useLibrary({ ui, projectOpen, refreshKey, defaultCategory, categoryNonce });
  const preview = useVoicePreview(compact ? 'voice-picker' : OWNER, active);
  const [confirm, setConfirm] = useState<VoiceCard | null>(null);
  const [coverNonce, setCoverNonce] = useState(0);
  useEffect(() => onEvent('voices:updated', () => setCoverNonce((n) => n + 1)), []);

  const categories = CATEGORIES.filter((c) => c !== 'project' || projectOpen);
  const { category, setEntries } = lib;
  const dropCard = (key: string) => setEntries((es) => es.filter((e) => e.card.id !== key));
  // A failed change keeps the card and says so.
  const failed = () => toast.error(t.common.updateFailed);

  const toggleFavourite = async (e: LibraryEntry) => {
    const on = !lib.favourites.has(e.card.id);
    try {
      await voiceApi.SetVoiceUsually(e.card.id, on);
    } catch {
      return failed();
    }
    lib.setFavourites((s) => {
      const n = new Set(s);
      if (on) n.add(e.card.id);
      else n.delete(e.card.id);
      return n;
    });
    if (!on && category === 'usually') dropCard(e.card.id);
  };
  const toggleProject = async (e: LibraryEntry) => {
    const inProject = lib.projectKeys.has(e.card.id);
    try {
      if (inProject) await voiceApi.RemoveProjectVoice(e.card.id);
      else await voiceApi.AddProjectVoice(e.card.id);
    } catch {
      return failed();
    }
    lib.setProjectKeys((s) => {
      const n = new Set(s);
      if (inProject) n.delete(e.card.id);
      else n.add(e.card.id);
      return n;
    });
    if (inProject && category === 'project') dropCard(e.card.id);
    if (!inProject) onSelect?.(e.voice);
  };
  const remove = async (card: VoiceCard) => {
    setConfirm(null);
    try {
      await voiceApi.DeleteDesignedVoice(card.id);
    } catch {
      return failed();
    }
    dropCard(card.id);
  };
  const update = async (card: VoiceCard, name: string, cover: string): Promise<boolean> => {
    try {
      await voiceApi.UpdateDesignedVoice(card.id, name, cover);
    } catch {
      toast.error(t.common.updateFailed);
      return false;
    }
    setEntries((es) =>
      es.map((e) =>
        e.card.id !== card.id
          ? e
          : {
              voice: { ...e.voice, name },
              card: { ...e.card, name, ...(cover.startsWith('data:') ? { avatar: cover, localCoverPath: '' } : {}) },
            },
      ),
    );
    toast.success(t.common.voiceUpdated);
    return true;
  };

  const engineOf = CATEGORY_ENGINE[category];
  const offered = lib.languages.some((l) => l.code === lib.langFilter);
  // Named in the interface language, for the sentences below (the filter's list shows own names).
  const langName = languageName(lib.langFilter, ui);

  // An engine this system has no runtime for cannot be enabled either; its
  // voices, where the catalogue lists some, cannot speak here.
  const unavailable =
    engineOf && !engineUsable(engineOf.id, engines) && !engineAvailableHere(engineOf.id, engines) ? (
      <p data-testid="lib-engine-unavailable">{t.common.modelNotAvailableHere(engineOf.name)}</p>
    ) : null;

  const empty = () => {
    if (lib.loading) return <p>{t.common.loading}</p>;
    if (unavailable) return unavailable;
    if (engineOf && !engineUsable(engineOf.id, engines)) {
      return (
        <>
          <p>{t.voiceLibrary.engineNotEnabled(engineOf.name)}</p>
          <Button onClick={() => openModelManager()}>{t.voiceLibrary.enableEngine}</Button>
        </>
      );
    }
    if (engineOf && lib.langFilter && !offered) {
      const models = modelsSupporting(currentManifest(), lib.langFilter, (id) => availableHere(id, engines));
      return (
        <>
          <p>{t.voiceLibrary.langNotSupported(engineOf.name, langName)}</p>
          {models.length > 0 ? (
            <>
              <p>{t.voiceLibrary.supportedByModels(models, langName)}</p>
              <Button onClick={() => openModelManager()}>{t.voiceLibrary.enableEngine}</Button>
            </>
          ) : null}
        </>
      );
    }
    const { title, hint } = emptyListTexts(category, lib, t.voiceLibrary);
    return (
      <>
        <p className="font-medium">{title}</p>
        {hint ? <p className="text-xs">{hint}</p> : null}
      </>
    );
  };

  return (
    <div data-testid={compact ? 'voice-picker-library' : 'library-screen'} className="flex h-full flex-col gap-3 p-4">
      <div className="flex flex-wrap gap-1" role="tablist">
        {categories.map((c) => {
          const tip = categoryTip(c, t);
          const btn = (
            <button
              key={c}
              type="button"
              role="tab"
              aria-selected={category === c}
              data-testid={`lib-cat-${c}`}
              onClick={() => lib.setCategory(c)}
              className={cn(
                'rounded-full px-3 py-1 text-sm',
                category === c
                  ? 'bg-accent-600 text-white'
                  : 'bg-zinc-100 text-zinc-700 hover:bg-zinc-200 dark:bg-zinc-800 dark:text-zinc-200',
              )}
            >
              {categoryLabel(c, t)}
            </button>
          );
          return tip ? (
            <Tip key={c} content={tip} side="bottom">
              {btn}
            </Tip>
          ) : (
            btn
          );
        })}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <label className="flex min-w-48 flex-1 items-center gap-2 rounded-lg border border-zinc-200 px-2 dark:border-zinc-700">
          <Search size={14} className="text-zinc-400" />
          <input
            data-testid="lib-search"
            value={lib.search}
            onChange={(e) => lib.setSearch(e.target.value)}
            placeholder={t.voiceLibrary.searchPlaceholder}
            className="h-8 flex-1 bg-transparent text-sm outline-none"
          />
        </label>
        <select
          data-testid="lib-language"
          aria-label={t.voiceLibrary.language}
          value={lib.langFilter}
          onChange={(e) => lib.setLangFilter(e.target.value)}
          className="h-9 rounded-lg border border-zinc-200 bg-white px-2 text-sm dark:border-zinc-700 dark:bg-zinc-900"
        >
          <option value="">{t.voiceLibrary.allLanguages}</option>
          {lib.languages.map((l) => (
            <option key={l.code} value={l.code}>
              {l.native}
            </option>
          ))}
        </select>
        {!compact ? (
          <div className="flex gap-1">
            {(['all', 'Male', 'Female'] as const).map((g) => (
              <button
                key={g}
                type="button"
                disabled={category === 'designed' && g !== 'all'}
                onClick={() => lib.setGender(g)}
                className={cn(
                  'rounded-md px-2 py-1 text-xs disabled:opacity-40',
                  lib.gender === g
                    ? 'bg-zinc-800 text-white dark:bg-zinc-200 dark:text-zinc-900'
                    : 'bg-zinc-100 dark:bg-zinc-800',
                )}
              >
                {g === 'all' ? t.voiceLibrary.all : g === 'Male' ? t.voiceLibrary.male : t.voiceLibrary.female}
              </button>
            ))}
          </div>
        ) : null}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {lib.entries.length === 0 ? (
          <div
            data-testid="lib-empty"
            className="flex flex-col items-center gap-2 py-12 text-center text-sm text-zinc-500"
          >
            {empty()}
          </div>
        ) : (
          <>
            {unavailable ? <div className="mb-3 text-sm text-zinc-500">{unavailable}</div> : null}
            <div
              className={cn('grid gap-3', compact ? 'grid-cols-2' : 'grid-cols-[repeat(auto-fill,minmax(260px,1fr))]')}
            >
              {lib.entries.map((e) => (
                <LibraryCard
                  key={e.card.id}
                  t={t}
                  entry={e}
                  category={category}
                  compact={compact}
                  projectOpen={projectOpen}
                  inProject={lib.projectKeys.has(e.card.id)}
                  favourite={lib.favourites.has(e.card.id)}
                  playing={preview.playingKey === e.card.id}
                  generating={preview.generatingKey === e.card.id}
                  coverNonce={coverNonce}
                  onPlay={() => {
                    if (preview.generatingKey === e.card.id) return;
                    void preview.toggle(e.voice);
                  }}
                  onFavourite={() => void toggleFavourite(e)}
                  onProject={() => void toggleProject(e)}
                  onDelete={() => setConfirm(e.card)}
                  onUpdate={(name, cover) => update(e.card, name, cover)}
                  onSelect={onSelect ? () => (preview.stop(), onSelect(e.voice)) : undefined}
                />
              ))}
            </div>
          </>
        )}
      </div>
      <Modal
        open={confirm !== null}
        onOpenChange={(o) => !o && setConfirm(null)}
        title={t.voiceLibrary.deleteVoice}
        description={confirm ? t.voiceLibrary.deleteConfirm(confirm.name) : ''}
        testId="lib-delete-dialog"
        footer={
          <>
            <Button variant="secondary" onClick={() => setConfirm(null)}>
              {t.common.cancel}
            </Button>
            <Button variant="danger" data-testid="lib-delete-confirm" onClick={() => confirm && void remove(confirm)}>
              {t.common.delete}
            </Button>
          </>
        }
      />
    </div>
  );
}

function LibraryCard({
  t,
  entry,
  category,
  compact,
  projectOpen,
  inProject,
  favourite,
  playing,
  generating,
  coverNonce,
  onPlay,
  onFavourite,
  onProject,
  onDelete,
  onUpdate,
  onSelect,
}: {
  t: Dict;
  entry: LibraryEntry;
  category: Category;
  compact: boolean;
  projectOpen: boolean;
  inProject: boolean;
  favourite: boolean;
  playing: boolean;
  generating: boolean;
  coverNonce: number;
  onPlay: () => void;
  onFavourite: () => void;
  onProject: () => void;
  onDelete: () => void;
  onUpdate: (name: string, cover: string) => Promise<boolean>;
  onSelect?: () => void;
}) {
  const c = entry.card;
  const own = isDesignedKind(c.voiceType);
  const [picked, setPicked] = useState<string | null>(null);
  const [local, setLocal] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(c.name);
  const coverRef = useRef<HTMLButtonElement>(null);
  const nameRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setLocal(null);
    if (!c.localCoverPath) return;
    let live = true;
    voiceApi
      .ReadLocalFileDataURL(c.localCoverPath)
      .then((u) => live && setLocal(u))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [c.localCoverPath, coverNonce]);
  useEffect(() => {
    if (editing) nameRef.current?.select();
  }, [editing]);

  const cover = picked ?? local ?? c.avatar;
  const showImage = cover.startsWith('http') || cover.startsWith('data:');
  const closePicker = useCallback(() => setPickerOpen(false), []);

  const saveName = async () => {
    const name = draft.trim();
    if (name === '' || name === c.name) {
      setDraft(c.name);
      setEditing(false);
      return;
    }
    if (await onUpdate(name, '')) setEditing(false);
  };

  return (
    <div
      data-testid={compact ? 'picker-voice' : 'lib-card'}
      data-voice-key={c.id}
      onClick={onSelect}
      className={cn(
        'flex flex-col gap-2 rounded-xl border border-zinc-200 p-3 dark:border-zinc-800',
        onSelect && 'cursor-pointer hover:border-accent-400',
      )}
    >
      <div className="flex items-start gap-3">
        <button
          ref={coverRef}
          type="button"
          data-testid="lib-cover"
          disabled={!own || compact}
          onClick={(e) => (e.stopPropagation(), setPickerOpen((o) => !o))}
          className="relative h-12 w-12 shrink-0 overflow-hidden rounded-full bg-zinc-100 dark:bg-zinc-800"
        >
          {showImage ? (
            <img src={cover} alt="" className="h-full w-full object-cover" data-testid="lib-cover-img" />
          ) : (
            <User size={24} className="m-auto text-zinc-400" />
          )}
        </button>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-1">
            {editing ? (
              <span className="flex items-center gap-1" onClick={(e) => e.stopPropagation()}>
                <input
                  ref={nameRef}
                  data-testid="lib-name-input"
                  value={draft}
                  onChange={(e) => setDraft(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') void saveName();
                    if (e.key === 'Escape') {
                      setDraft(c.name);
                      setEditing(false);
                    }
                  }}
                  className="h-7 w-36 rounded border border-zinc-300 px-1 text-sm dark:border-zinc-600 dark:bg-zinc-900"
                />
                <button type="button" aria-label={t.common.save} onClick={() => void saveName()}>
                  <Check size={14} />
                </button>
                <button
                  type="button"
                  aria-label={t.common.cancel}
                  onClick={() => (setDraft(c.name), setEditing(false))}
                >
                  <X size={14} />
                </button>
              </span>
            ) : (
              <span
                data-testid="lib-name"
                onClick={(e) => {
                  if (!own || compact) return;
                  e.stopPropagation();
                  setDraft(c.name);
                  setEditing(true);
                }}
                className={cn('truncate text-sm font-medium', own && !compact && 'cursor-text')}
              >
                {c.name || c.id}
              </span>
            )}
            {projectOpen && inProject ? <Badge testId="lib-badge-project">{t.voiceLibrary.inProject}</Badge> : null}
            {favourite ? <Badge testId="lib-badge-favourite">★</Badge> : null}
            {c.voiceType === 'clone' ? <Badge>{t.voiceLibrary.cloneBadge}</Badge> : null}
          </div>
          <div className="text-xs text-zinc-500">
            {c.language}
            {own ? (
              <span className="ml-1 rounded bg-zinc-100 px-1 dark:bg-zinc-800">{engineBadge(c.engine)}</span>
            ) : null}
          </div>
          {c.tags.length > 0 ? (
            <div className="mt-1 flex flex-wrap gap-1">
              {c.tags.map((tag) => (
                <span
                  key={tag}
                  className="rounded bg-zinc-100 px-1 text-[10px] text-zinc-600 dark:bg-zinc-800 dark:text-zinc-300"
                >
                  {tagLabel(tag, t)}
                </span>
              ))}
            </div>
          ) : null}
          {c.styles.length > 0 ? <div className="text-xs text-zinc-500">{c.styles.join(' ')}</div> : null}
          {c.description ? <p className="mt-1 line-clamp-2 text-xs text-zinc-500">{c.description}</p> : null}
        </div>
        <button
          type="button"
          data-testid="lib-play"
          aria-label={playing ? t.common.stopPreview : t.common.playPreview}
          onClick={(e) => (e.stopPropagation(), onPlay())}
          className="inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-accent-600 text-white"
        >
          {generating ? (
            <Loader2 size={14} className="animate-spin" />
          ) : playing ? (
            <Square size={12} />
          ) : (
            <Play size={14} />
          )}
        </button>
      </div>
      <div className="flex flex-wrap items-center gap-1" onClick={(e) => e.stopPropagation()}>
        {projectOpen && category !== 'usually' ? (
          <Button variant="secondary" className="h-7 px-2 text-xs" data-testid="lib-project" onClick={onProject}>
            {inProject ? t.voiceLibrary.removeFromProject : t.voiceLibrary.addToProject}
          </Button>
        ) : null}
        {category !== 'project' ? (
          <Tip content={favourite ? t.voiceLibrary.removeFromUsuallyUsed : t.voiceLibrary.usuallyUsed} side="top">
            <button
              type="button"
              data-testid="lib-favourite"
              aria-pressed={favourite}
              aria-label={favourite ? t.voiceLibrary.removeFromUsuallyUsed : t.voiceLibrary.usuallyUsed}
              onClick={onFavourite}
              className="inline-flex h-7 w-7 items-center justify-center rounded-md hover:bg-zinc-100 dark:hover:bg-zinc-800"
            >
              <Star size={14} className={favourite ? 'fill-amber-400 text-amber-400' : 'text-zinc-400'} />
            </button>
          </Tip>
        ) : null}
        {category === 'designed' && own && !compact ? (
          <Tip content={t.voiceLibrary.deleteVoice} side="top">
            <button
              type="button"
              data-testid="lib-delete"
              aria-label={t.voiceLibrary.deleteVoice}
              onClick={onDelete}
              className="ml-auto inline-flex h-7 w-7 items-center justify-center rounded-md text-zinc-400 hover:bg-red-50 hover:text-red-600"
            >
              <Trash2 size={14} />
            </button>
          </Tip>
        ) : null}
      </div>
      <CoverPicker
        t={t}
        anchor={coverRef}
        open={pickerOpen}
        onClose={closePicker}
        onPick={(url) => {
          setPicked(url);
          void onUpdate(c.name, url);
        }}
      />
    </div>
  );
}

function Badge({ children, testId }: { children: React.ReactNode; testId?: string }) {
  return (
    <span
      data-testid={testId}
      className="rounded bg-zinc-100 px-1 text-[10px] text-zinc-600 dark:bg-zinc-800 dark:text-zinc-300"
    >
      {children}
    </span>
  );
}
