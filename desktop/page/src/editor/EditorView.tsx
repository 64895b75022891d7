// The middle of the project screen: the open document's header and its cells,
// loaded page by page as the view nears the end.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { defaultRangeExtractor, useVirtualizer, type Range } from '@tanstack/react-virtual';
import { FileSearch, Languages, Loader2, Plus } from 'lucide-react';
import type { Dict } from '../i18n';
import { CellView, type CellRole } from './CellView';
import { keyFromEditableTarget } from './cellRules';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';
import { Tip } from '../shared/ui/tooltip';
import {
  addCell,
  cellAudioFailed,
  cellVoiceKey,
  deleteCellAndSelectNeighbour,
  deleteCellByButton,
  EDITOR_OWNER,
  frameArmed,
  frameLeft,
  loadMore,
  LOAD_MORE_THRESHOLD_PX,
  saveCells,
  selectCell,
  setScrollHandler,
  undoCellDeletion,
  updateCellText,
  useEditor,
} from './editorStore';
import { matchHotkey } from '../settings/hotkeys';
import { useSettings } from '../settings/settings';
import { useProjectSlots } from '../workspace/projectSlots';
import { useAutoPlay } from '../generation/autoPlay';

const NO_ROLES: CellRole[] = [];

/** Whether a key event comes from the frame of the cell `id` itself (not from anything inside it). */
export function keyOnCellFrame(target: EventTarget | null, id: string): boolean {
  const el = target as HTMLElement | null;
  return !!el && typeof el.getAttribute === 'function' && el.getAttribute('data-cell-frame') === id;
}

/** Ctrl+Z (Cmd+Z), without Shift or Alt. */
function isUndoKey(e: KeyboardEvent): boolean {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'z';
}

const ROLE_FALLBACK = '#a1a1aa';
/** A first guess of a row's height; every rendered row is measured. */
const ROW_ESTIMATE_PX = 96;
const ROW_OVERSCAN = 8;
const LIST_PAD_PX = 12;

type SharedRowProps = Omit<CellRowProps, 'id' | 'index' | 'playingCellId'> & { playingCellId: string | null };

interface CellRowProps {
  id: string;
  index: number;
  t: Dict;
  scriptMode: boolean;
  roles: CellRole[];
  playingCellId: string | null;
  onPlayingChange(id: string | null): void;
  onSaveEdits(): void;
  onGenerate(id: string): void;
  onDelete(id: string): void;
  onRoleChange(id: string, role: string): void;
  onAvatarClick(id: string): void;
}

/** One loaded cell; it reads its own entries of the editor state, so an edit re-renders only its row. */
const CellRow = memo(function CellRow(p: CellRowProps) {
  const { id, index } = p;
  const row = useEditor(
    useShallow((s) => {
      const doc = s.currentFile;
      const cells = doc?.cells ?? [];
      const cell = cells[index]?.id === id ? cells[index] : cells.find((c) => c.id === id);
      const prev = index > 0 ? cells[index - 1] : undefined;
      const showAvatar =
        !doc ||
        !cell ||
        !prev ||
        (p.scriptMode ? (prev.role || '') !== (cell.role || '') : cellVoiceKey(doc, prev) !== cellVoiceKey(doc, cell));
      return {
        cell,
        showAvatar,
        selected: s.selectedCellId === id,
        frameFocus: s.selectedCellId === id && s.selectionFocus === 'frame',
        audioUrl: s.audioUrls[id] ?? null,
        audioExists: !!s.audioExists[id],
        coverUrl: s.cellCoverUrls[id] ?? null,
        voiceName: s.cellVoiceNames[id],
        progress: s.cellProgress[id],
        errorText: s.cellErrors[id],
      };
    }),
  );
  if (!row.cell) return null;
  return (
    <div className="cell-slot">
      <CellView
        t={p.t}
        cell={row.cell}
        index={index}
        scriptMode={p.scriptMode}
        selected={row.selected}
        frameFocus={row.frameFocus}
        showAvatar={row.showAvatar}
        voiceName={row.voiceName}
        audioUrl={row.audioUrl}
        audioExists={row.audioExists}
        ownerId={EDITOR_OWNER}
        coverUrl={row.coverUrl}
        progress={row.progress}
        errorText={row.errorText}
        roles={p.roles}
        playingCellId={p.playingCellId}
        onPlayingChange={p.onPlayingChange}
        onSelect={selectCell}
        onFrameLeft={frameLeft}
        onTextChange={updateCellText}
        onSaveEdits={p.onSaveEdits}
        onGenerate={p.onGenerate}
        onDelete={p.onDelete}
        onRoleChange={p.onRoleChange}
        onAvatarClick={p.onAvatarClick}
        onAudioFailed={cellAudioFailed}
      />
    </div>
  );
});

export function EditorView({ t, active, onReconvert }: { t: Dict; active: boolean; onReconvert: () => void }) {
  // The list follows the document's identity and its cell ids, not every text edit.
  const doc = useEditor(
    useShallow((s) =>
      s.currentFile
        ? {
            fileName: s.currentFile.fileName,
            mode: s.currentFile.mode,
            roles: s.currentFile.roles,
            scriptCapable: s.currentFile.scriptCapable,
          }
        : null,
    ),
  );
  const cellIds = useEditor((s) => s.cellIds);
  const selectedCellId = useEditor((s) => s.selectedCellId);
  const loading = useEditor((s) => s.loading);
  const loadingFileName = useEditor((s) => s.loadingFileName);
  const progress = useEditor((s) => s.conversionProgress);
  const hasMore = useEditor((s) => s.hasMore);
  const loadingMore = useEditor((s) => s.loadingMore);
  const totalCells = useEditor((s) => s.totalCells);
  const hotkeys = useSettings((s) => s.settings.hotkeys);
  const slots = useProjectSlots();
  const { roleColor, generateCell, changeCellRole, openVoicePicker } = slots;
  const [playingCellId, setPlayingCellId] = useState<string | null>(null);
  useAutoPlay(EDITOR_OWNER, setPlayingCellId);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);

  const scriptMode = doc?.mode === 'script';
  const docRoles = doc?.roles;
  const roles = useMemo<CellRole[]>(() => {
    if (!scriptMode) return NO_ROLES;
    const names = ['auto-narrator', ...(docRoles ?? []).map((r) => r.name).filter((n) => n !== 'auto-narrator')];
    return names.map((name) => ({ name, color: roleColor?.(name) ?? ROLE_FALLBACK }));
  }, [docRoles, scriptMode, roleColor]);

  // Only the rows near the view are rendered. The selected row and the row holding
  // the focus stay rendered wherever they are, so an edit in progress is never unmounted.
  const [focusedCellId, setFocusedCellId] = useState<string | null>(null);
  const pinned = useMemo(() => {
    const out: number[] = [];
    for (const id of [selectedCellId, focusedCellId]) {
      if (!id) continue;
      const i = cellIds.indexOf(id);
      if (i >= 0 && !out.includes(i)) out.push(i);
    }
    return out;
  }, [cellIds, selectedCellId, focusedCellId]);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const base = defaultRangeExtractor(range);
      if (pinned.every((i) => base.includes(i))) return base;
      return [...new Set([...base, ...pinned])].sort((a, b) => a - b);
    },
    [pinned],
  );
  const getItemKey = useCallback((i: number) => cellIds[i] ?? i, [cellIds]);
  const virtualizer = useVirtualizer({
    count: cellIds.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_ESTIMATE_PX,
    getItemKey,
    rangeExtractor,
    overscan: ROW_OVERSCAN,
    paddingStart: LIST_PAD_PX,
    paddingEnd: LIST_PAD_PX,
    useFlushSync: false,
  });
  const virtualizerRef = useRef(virtualizer);
  virtualizerRef.current = virtualizer;

  // Scrolling a cell to the centre; the view registers it for the store and the panels.
  // A row outside the rendered range is first brought near by index, then centred once measured.
  useEffect(() => {
    const rowOf = (id: string) =>
      scrollRef.current?.querySelector<HTMLElement>(`[data-cell-id="${CSS.escape(id)}"]`) ?? null;
    let frame = 0;
    setScrollHandler((id) => {
      cancelAnimationFrame(frame);
      const el = rowOf(id);
      if (el) {
        el.scrollIntoView({ behavior: 'smooth', block: 'center' });
        return;
      }
      const index = useEditor.getState().cellIds.indexOf(id);
      if (index < 0) return;
      virtualizerRef.current.scrollToIndex(index, { align: 'center' });
      let tries = 0;
      const settle = () => {
        const row = rowOf(id);
        if (row) row.scrollIntoView({ block: 'center' });
        else if (++tries < 10) frame = requestAnimationFrame(settle);
      };
      frame = requestAnimationFrame(settle);
    });
    return () => {
      cancelAnimationFrame(frame);
      setScrollHandler(null);
    };
  }, []);

  const nearEnd = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_MORE_THRESHOLD_PX) void loadMore();
  }, []);

  // A first page that does not fill the view cannot be scrolled: ask for the next one.
  useEffect(() => {
    if (active && hasMore && !loadingMore) nearEnd();
  }, [active, hasMore, loadingMore, cellIds.length, nearEnd]);

  // The selected cell's visibility, for the voice panel.
  useEffect(() => {
    const root = scrollRef.current;
    if (!selectedCellId || !root || typeof IntersectionObserver === 'undefined') {
      useEditor.setState({ selectedCellVisible: true });
      return;
    }
    let obs: IntersectionObserver | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const watch = () => {
      const el = root.querySelector(`[data-cell-id="${CSS.escape(selectedCellId)}"]`);
      if (!el) {
        timer = setTimeout(watch, 100);
        return;
      }
      obs = new IntersectionObserver(
        (entries) => {
          for (const e of entries) useEditor.setState({ selectedCellVisible: e.isIntersecting });
        },
        { root, threshold: 0 },
      );
      obs.observe(el);
    };
    watch();
    return () => {
      obs?.disconnect();
      if (timer) clearTimeout(timer);
    };
  }, [selectedCellId]);

  // The cell list's keys. Delete acts only on the selected cell's frame when it
  // was reached on purpose (by Escape in its editor, or after a deletion by
  // key): a key pressed after a press elsewhere (a panel, the header), or after
  // a press of any button on the frame itself, deletes nothing. Undo brings
  // back the latest deleted cell.
  useEffect(() => {
    if (!active || !doc) return;
    const onKey = (e: KeyboardEvent) => {
      if (confirmDelete) return;
      if (keyFromEditableTarget(e.target)) return;
      if (isUndoKey(e)) {
        e.preventDefault();
        void undoCellDeletion();
        return;
      }
      const id = useEditor.getState().selectedCellId;
      if (!id) return;
      if (e.key === 'Escape') {
        selectCell(null);
        return;
      }
      // Only a frame reached on purpose takes the delete keys, not one that a press focused.
      if (!keyOnCellFrame(e.target, id) || !frameArmed(id)) return;
      const cell = useEditor.getState().currentFile?.cells.find((c) => c.id === id);
      if (!cell || cell.status === 'generating') return;
      if (matchHotkey(e, hotkeys.directDelete)) {
        e.preventDefault();
        void deleteCellAndSelectNeighbour(id);
      } else if (matchHotkey(e, hotkeys.confirmDelete)) {
        e.preventDefault();
        setConfirmDelete(id);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active, doc, hotkeys, confirmDelete]);

  const onGenerate = useCallback((id: string) => generateCell?.(id), [generateCell]);
  const onRoleChange = useCallback((id: string, role: string) => changeCellRole?.(id, role), [changeCellRole]);
  const onAvatarClick = useCallback((id: string) => openVoicePicker?.(id), [openVoicePicker]);
  const onSaveEdits = useCallback(() => void saveCells(), []);
  const onDelete = useCallback((id: string) => void deleteCellByButton(id), []);

  const rowProps = useMemo<SharedRowProps>(
    () => ({
      t,
      scriptMode,
      roles,
      playingCellId,
      onPlayingChange: setPlayingCellId,
      onSaveEdits,
      onGenerate,
      onDelete,
      onRoleChange,
      onAvatarClick,
    }),
    [t, scriptMode, roles, playingCellId, onSaveEdits, onGenerate, onDelete, onRoleChange, onAvatarClick],
  );

  if (loading) {
    const name = loadingFileName;
    return (
      <div
        data-testid="editor-loading"
        className="flex h-full flex-col items-center justify-center gap-3 text-sm text-zinc-500 dark:text-zinc-400"
      >
        <Loader2 size={22} className="animate-spin text-accent-600" />
        <span>{progress >= 0 ? t.editor.converting(name, Math.round(progress)) : t.editor.loadingFile(name)}</span>
      </div>
    );
  }

  if (!doc) {
    return (
      <div
        data-testid="editor-empty"
        className="flex h-full flex-col items-center justify-center gap-3 text-sm text-zinc-400"
      >
        <FileSearch size={28} />
        {t.editor.selectFile}
      </div>
    );
  }

  const loaded = cellIds.length;
  const isPdf = /\.pdf$/i.test(doc.fileName);
  const ModeTabs = slots.ModeTabs;

  return (
    <div data-testid="editor" className="flex h-full min-w-0 flex-col">
      <header className="flex min-h-12 shrink-0 flex-wrap items-center gap-x-3 gap-y-1.5 border-b border-zinc-200 px-4 py-2 dark:border-zinc-800">
        <h2 data-testid="editor-file-name" className="min-w-0 truncate text-sm font-semibold" title={doc.fileName}>
          {doc.fileName}
        </h2>
        <span data-testid="editor-count" className="shrink-0 text-xs text-zinc-500 tabular-nums dark:text-zinc-400">
          {t.editor.paragraphs(loaded, totalCells)}
        </span>
        <div className="flex-1" />
        {doc.scriptCapable && ModeTabs ? <ModeTabs t={t} /> : null}
        {isPdf ? (
          <Tip content={t.editor.reconvertPDF} side="bottom">
            <Button
              variant="ghost"
              className="h-8 px-2"
              aria-label={t.editor.reconvertPDF}
              data-testid="reconvert-pdf"
              onClick={onReconvert}
            >
              <Languages size={16} />
            </Button>
          </Tip>
        ) : null}
        <Button variant="secondary" className="h-8 px-3 text-xs" onClick={() => void addCell()} data-testid="add-cell">
          <Plus size={14} />
          {t.editor.addParagraph}
        </Button>
      </header>
      <div
        ref={scrollRef}
        data-testid="cell-list"
        onScroll={nearEnd}
        onClick={(e) => {
          if (!(e.target as HTMLElement).closest?.('[data-cell-id]')) selectCell(null);
        }}
        onFocus={(e) =>
          setFocusedCellId((e.target as HTMLElement).closest?.('[data-cell-id]')?.getAttribute('data-cell-id') ?? null)
        }
        onBlur={(e) => {
          const next = e.relatedTarget as HTMLElement | null;
          if (!next || !e.currentTarget.contains(next)) setFocusedCellId(null);
        }}
        className="@container min-h-0 flex-1 overflow-y-auto px-4"
      >
        {loaded === 0 ? <p className="py-10 text-center text-sm text-zinc-400">{t.editor.noParagraphs}</p> : null}
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => {
            const id = cellIds[item.index];
            return (
              <div
                key={item.key}
                ref={virtualizer.measureElement}
                data-index={item.index}
                className="absolute top-0 left-0 w-full"
                style={{ transform: `translateY(${item.start}px)` }}
              >
                <CellRow {...rowProps} id={id} index={item.index} playingCellId={playingCellId === id ? id : null} />
              </div>
            );
          })}
        </div>
        {loadingMore ? (
          <p data-testid="loading-more" className="py-4 text-center text-xs text-zinc-400">
            {t.editor.loadingMore}
          </p>
        ) : null}
      </div>
      <Modal
        open={confirmDelete !== null}
        onOpenChange={(o) => !o && setConfirmDelete(null)}
        title={t.editor.deleteConfirmTitle}
        description={t.editor.deleteConfirmDesc}
        testId="delete-cell-dialog"
        footer={
          <>
            <Button variant="secondary" onClick={() => setConfirmDelete(null)}>
              {t.common.cancel}
            </Button>
            <Button
              variant="danger"
              autoFocus
              data-testid="delete-cell-confirm"
              onClick={() => {
                const id = confirmDelete;
                setConfirmDelete(null);
                if (id) void deleteCellAndSelectNeighbour(id);
              }}
            >
              {t.common.delete}
            </Button>
          </>
        }
      />
    </div>
  );
}
