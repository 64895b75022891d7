// One cell of the document editor: number, status marks and the voice of a
// run, text editor, play / regenerate / delete, and the role column.
import {
  lazy,
  memo,
  Suspense,
  useEffect,
  useRef,
  useState,
  type MouseEvent,
  type ReactNode,
  type SyntheticEvent,
} from 'react';
import { flushSync } from 'react-dom';
import { DropdownMenu } from 'radix-ui';
import { toast } from 'sonner';
import { AlertTriangle, Loader2, Pause, Play, RotateCw, Trash2, User } from 'lucide-react';
import type { Dict } from '../i18n';
import { matchHotkey } from '../settings/hotkeys';
import { player, usePlayerState } from '../shared/audioPlayer';
import { formatter } from '../i18n/format';
import { currentLanguage, useSettings } from '../settings/settings';
import { cn } from '../shared/ui/cn';
import { Tip } from '../shared/ui/tooltip';
import { cellHasAudio, editedText, keyFromEditableTarget, longTextBadge, playAction, statusMark } from './cellRules';
import type { Cell } from '../bridge/types';
import type { CellEditorHandle, PagePoint } from './MarkdownEditor';

// The rich-text editor (and its Markdown parser) loads apart from the page's
// first script; main.tsx starts the load once the page is shown.
const loadMarkdownEditor = () => import('./MarkdownEditor');
const MarkdownEditor = lazy(() => loadMarkdownEditor().then((m) => ({ default: m.MarkdownEditor })));
const MarkdownView = lazy(() => loadMarkdownEditor().then((m) => ({ default: m.MarkdownView })));

export function preloadMarkdownEditor(): Promise<unknown> {
  return loadMarkdownEditor();
}

export interface CellRole {
  name: string;
  color: string;
}

export interface CellViewProps {
  t: Dict;
  cell: Cell;
  index: number;
  scriptMode: boolean;
  selected: boolean;
  /** The selected cell's focus is on its frame (the list's keys act there), not in its editor. */
  frameFocus?: boolean;
  showAvatar: boolean;
  voiceName?: string;
  audioUrl?: string | null;
  audioExists: boolean;
  ownerId: string;
  coverUrl?: string | null;
  progress?: number;
  errorText?: string;
  roles: CellRole[];
  playingCellId: string | null;
  onPlayingChange(id: string | null): void;
  onSelect(id: string, focus?: 'editor' | 'frame'): void;
  onTextChange(id: string, text: string): void;
  onSaveEdits(): void;
  /** The cell's frame lost the focus. */
  onFrameLeft?(id: string): void;
  onGenerate(id: string): void;
  onDelete(id: string): void;
  onRoleChange(id: string, role: string): void;
  onAvatarClick(id: string): void;
  /** The cell's audio would not play. */
  onAudioFailed(id: string): void;
}

const PLACEHOLDER =
  'data:image/svg+xml;utf8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40"><rect width="40" height="40" rx="20" fill="#e4e4e7"/><circle cx="20" cy="16" r="7" fill="#a1a1aa"/><path d="M7 34c2-7 8-10 13-10s11 3 13 10" fill="#a1a1aa"/></svg>',
  );

/** Swaps a picture that failed to load for the neutral placeholder, keeping its address. */
export function onImageError(e: SyntheticEvent<HTMLImageElement>): void {
  const img = e.currentTarget;
  if (img.dataset.originalUrl) return;
  img.dataset.originalUrl = img.src;
  img.src = PLACEHOLDER;
}

function Avatar({ src, color, size = 28 }: { src?: string | null; color?: string; size?: number }) {
  if (src) {
    return (
      <img
        src={src}
        alt=""
        width={size}
        height={size}
        className="shrink-0 rounded-full object-cover"
        onError={onImageError}
        draggable={false}
      />
    );
  }
  return (
    <span
      className="inline-flex shrink-0 items-center justify-center rounded-full text-white"
      style={{ width: size, height: size, background: color ?? '#a1a1aa' }}
    >
      <User size={size * 0.55} />
    </span>
  );
}

/**
 * A tooltip only while the row is hovered or selected: a long document keeps
 * thousands of rows mounted, and a tooltip root per button would weigh on all of them.
 */
function RowTip({ live, content, children }: { live: boolean; content: ReactNode; children: ReactNode }) {
  if (!live) return <>{children}</>;
  return (
    <Tip content={content} side="top">
      {children}
    </Tip>
  );
}

function IconButton({
  hint,
  onClick,
  disabled,
  children,
  testId,
  live,
}: {
  hint: string;
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
  testId?: string;
  live: boolean;
}) {
  return (
    <RowTip content={hint} live={live}>
      <button
        type="button"
        aria-label={hint}
        data-testid={testId}
        disabled={disabled}
        onClick={(e) => {
          e.stopPropagation();
          onClick();
        }}
        className="inline-flex h-7 w-7 items-center justify-center rounded-md text-zinc-500 transition-colors hover:bg-zinc-100 hover:text-zinc-900 disabled:cursor-not-allowed disabled:opacity-40 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100"
      >
        {children}
      </button>
    </RowTip>
  );
}

/** Places whose presses are their own: buttons, menus and the text area itself. */
/** Whether a key comes from a focused button or link, which the key itself presses. */
function keyOnButton(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest('button, [role="button"], a[href]');
}

const OWN_PRESS = 'button, a[href], input, textarea, select, [role="menu"], [role="menuitem"], [data-cell-editor]';

const MARK_CLASS: Record<string, string> = {
  generating: 'bg-accent-500 animate-pulse',
  error: 'bg-red-500',
  changed: 'bg-amber-400',
  success: 'bg-emerald-500',
};

function CellViewImpl(p: CellViewProps) {
  const { t, cell } = p;
  const playerState = usePlayerState();
  const playHotkey = useSettings((s) => s.settings.hotkeys.playPreview);
  const [hovered, setHovered] = useState(false);
  const [editorMade, setEditorMade] = useState(p.selected);
  const playRef = useRef<() => void>(() => {});
  const editorHandle = useRef<CellEditorHandle | null>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  /** Where the click that selected the cell landed: its editor puts the caret there. */
  const clickPoint = useRef<PagePoint | null>(null);

  const generating = cell.status === 'generating';
  const hasAudio = cellHasAudio(cell.status, p.audioExists);
  const playing = p.playingCellId === cell.id && playerState.owner === p.ownerId && playerState.playing;
  const mark = statusMark(cell, hasAudio);
  const badge = longTextBadge(cell.text, generating);
  const blank = cell.text.trim() === '';
  const live = hovered || p.selected;

  useEffect(() => {
    if (p.selected) setEditorMade(true);
  }, [p.selected]);

  const onFrame = p.selected && !!p.frameFocus;
  useEffect(() => {
    if (onFrame) frameRef.current?.focus({ preventScroll: true });
  }, [onFrame]);

  // Drop the playing mark as soon as the player belongs to someone else.
  useEffect(() => {
    if (p.playingCellId === cell.id && playerState.owner !== p.ownerId) p.onPlayingChange(null);
  }, [playerState.owner, p.playingCellId, cell.id, p.ownerId, p]);

  const press = () => {
    switch (playAction({ text: cell.text, generating, hasAudio, playing, audioUrl: p.audioUrl })) {
      case 'generate':
        p.onGenerate(cell.id);
        break;
      case 'pause':
        player.pause();
        break;
      case 'unavailable':
        player.claim(p.ownerId);
        p.onPlayingChange(null);
        toast.info(t.common.audioUnavailable);
        break;
      case 'play': {
        const clear = () => p.onPlayingChange(null);
        const failed = () => {
          clear();
          p.onAudioFailed(cell.id);
        };
        player.resumeOrPlay(p.audioUrl!, p.ownerId, { onEnd: clear, onError: failed });
        p.onPlayingChange(cell.id);
        break;
      }
      default:
        break;
    }
  };
  playRef.current = press;

  useEffect(() => {
    if (!hovered) return;
    const onKey = (e: KeyboardEvent) => {
      // A key typed into any text (a search box, a name, a cell) is that text's own,
      // and one typed on a focused button presses that button, not the cell under the pointer.
      if (keyFromEditableTarget(e.target) || keyOnButton(e.target)) return;
      if (matchHotkey(e, playHotkey)) {
        e.preventDefault();
        playRef.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [hovered, playHotkey]);

  // A press inside the selected cell but outside its text area would take the
  // focus away to the page, where letter keys are the editor's hotkeys (D
  // deletes the paragraph): the cell's editor keeps the focus, or gets it at
  // the text nearest to the press.
  const keepEditorFocus = (e: MouseEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    // A right or middle press clicks no button, so it focuses none either: a
    // Space typed next would press it (the trash button deletes the cell).
    if (e.button !== 0 && target.closest('button')) e.preventDefault();
    if (e.button !== 0 || !p.selected || !e.currentTarget.contains(target) || target.closest(OWN_PRESS)) return;
    const handle = editorHandle.current;
    if (!handle) return;
    e.preventDefault();
    if (!e.currentTarget.querySelector('[data-cell-editor]')?.contains(document.activeElement))
      handle.focusAt({ x: e.clientX, y: e.clientY });
  };

  const remove = () => {
    const st = player.getState();
    if (p.audioUrl && st.owner === p.ownerId && st.url === p.audioUrl) player.stop();
    p.onDelete(cell.id);
  };

  const playHint = generating
    ? t.cell.generating
    : !hasAudio
      ? t.cell.generateAndPlay
      : playing
        ? t.cell.pause
        : t.cell.play;
  const role = p.roles.find((r) => r.name === cell.role);
  const roleLabel = !cell.role ? t.step1.selectRole : cell.role === 'auto-narrator' ? t.step1.narrator : cell.role;

  return (
    <div
      ref={frameRef}
      data-testid="cell"
      data-cell-id={cell.id}
      // The selected cell's frame can hold the focus: there the list's keys act.
      data-cell-frame={p.selected ? cell.id : undefined}
      tabIndex={p.selected ? -1 : undefined}
      data-status={cell.status ?? 'idle'}
      // At once, not with the next render: the tooltips it adds replace the
      // badge and buttons under the pointer, and a press that began before
      // that replacement would end on another element and never click.
      onMouseEnter={() => flushSync(() => setHovered(true))}
      onMouseLeave={() => setHovered(false)}
      onMouseDown={keepEditorFocus}
      onBlur={(e) => {
        // The delete dialog's question comes and goes with the frame's keys kept.
        const to = e.relatedTarget as HTMLElement | null;
        if (e.target !== e.currentTarget || to?.closest?.('[role="dialog"], [role="alertdialog"]')) return;
        p.onFrameLeft?.(cell.id);
      }}
      onClick={(e) => {
        if (!p.selected) clickPoint.current = { x: e.clientX, y: e.clientY };
        p.onSelect(cell.id);
      }}
      className={cn(
        'group relative flex flex-wrap gap-x-3 gap-y-1 rounded-xl border px-3 py-2.5 transition-colors @xl:flex-nowrap',
        'outline-none focus-visible:ring-2 focus-visible:ring-accent-500/70 focus:ring-2 focus:ring-accent-500/70',
        p.selected
          ? 'border-accent-500/60 bg-accent-50/40 dark:border-accent-500/50 dark:bg-accent-500/10'
          : 'border-transparent hover:border-zinc-200 hover:bg-zinc-50 dark:hover:border-zinc-800 dark:hover:bg-zinc-900',
      )}
    >
      {p.scriptMode ? (
        <div className="flex w-full shrink-0 items-start gap-2 pt-0.5 @xl:w-36" onClick={(e) => e.stopPropagation()}>
          <Avatar src={p.coverUrl} color={role?.color} />
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <button
                type="button"
                className="truncate rounded-md px-1.5 py-1 text-left text-xs font-medium text-zinc-700 hover:bg-zinc-100 dark:text-zinc-200 dark:hover:bg-zinc-800"
              >
                {roleLabel}
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content
                align="start"
                sideOffset={4}
                className="z-50 min-w-40 rounded-lg border border-zinc-200 bg-white p-1 shadow-lg dark:border-zinc-800 dark:bg-zinc-900"
              >
                {p.roles.map((r) => (
                  <DropdownMenu.Item
                    key={r.name}
                    onSelect={() => p.onRoleChange(cell.id, r.name)}
                    className="flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-zinc-100 dark:data-[highlighted]:bg-zinc-800"
                  >
                    <span className="h-2.5 w-2.5 rounded-full" style={{ background: r.color }} />
                    {r.name === 'auto-narrator' ? t.step1.narrator : r.name}
                  </DropdownMenu.Item>
                ))}
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>
      ) : null}

      <div data-testid="cell-body" className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex min-w-0 items-center gap-2 text-xs text-zinc-400">
          <span className="font-mono tabular-nums">#{p.index + 1}</span>
          {mark ? (
            <span
              data-testid="status-mark"
              data-mark={mark}
              className={cn('h-1.5 w-1.5 rounded-full', MARK_CLASS[mark])}
            />
          ) : null}
          {badge !== null ? (
            <RowTip content={t.cell.longTextTooltip} live={live}>
              <span className="rounded-full bg-amber-100 px-2 py-0.5 text-[10px] font-medium text-amber-800 dark:bg-amber-500/15 dark:text-amber-300">
                {t.cell.longTextWarning(badge)}
              </span>
            </RowTip>
          ) : null}
          {/* The voice of a run is named above its first cell, so that this cell's text is as wide as the next ones'. */}
          {!p.scriptMode && p.showAvatar ? (
            <button
              type="button"
              data-testid="cell-voice"
              onClick={(e) => {
                e.stopPropagation();
                p.onSelect(cell.id);
                p.onAvatarClick(cell.id);
              }}
              className="ml-auto flex max-w-40 min-w-0 items-center gap-2 rounded-full py-0.5 pr-2.5 pl-0.5 text-xs text-zinc-600 hover:bg-zinc-100 dark:text-zinc-300 dark:hover:bg-zinc-800"
            >
              <Avatar src={p.coverUrl} size={24} />
              <span className="truncate">{p.voiceName ?? t.voicePanel.noVoice}</span>
            </button>
          ) : null}
        </div>
        <Suspense
          fallback={
            <div className="text-[15px] leading-relaxed whitespace-pre-wrap text-zinc-800 dark:text-zinc-200">
              {cell.text}
            </div>
          }
        >
          {editorMade ? (
            <MarkdownEditor
              text={cell.text}
              autoFocus={p.selected && !p.frameFocus}
              focusPoint={clickPoint}
              handle={editorHandle}
              onChange={(md) => {
                const next = editedText(md, cell.text);
                if (next !== null) p.onTextChange(cell.id, next);
              }}
              onEscape={() => {
                // Out of the text onto the cell's frame, still selected: there
                // the delete keys act, and a second Escape clears the selection.
                p.onSaveEdits();
                p.onSelect(cell.id, 'frame');
                frameRef.current?.focus({ preventScroll: true });
              }}
            />
          ) : (
            <MarkdownView text={cell.text} />
          )}
        </Suspense>
        {generating ? (
          <div className="mt-1 flex items-center gap-2 text-xs text-accent-600">
            <Loader2 size={12} className="animate-spin" />
            <span>
              {t.cell.generating} {formatter(currentLanguage()).percent(p.progress ?? 0)}
            </span>
            <div className="h-1 flex-1 overflow-hidden rounded-full bg-zinc-100 dark:bg-zinc-800">
              <div
                className="h-full bg-accent-500 transition-[width]"
                style={{ width: `${Math.max(0, Math.min(100, p.progress ?? 0))}%` }}
              />
            </div>
          </div>
        ) : cell.status === 'error' && p.errorText ? (
          <div className="mt-1 flex items-center gap-1.5 text-xs text-red-600 dark:text-red-400">
            <AlertTriangle size={12} />
            <span>{p.errorText}</span>
          </div>
        ) : null}
      </div>

      <div className="flex shrink-0 items-start gap-0.5 pt-0.5">
        {!blank ? (
          <IconButton live={live} hint={playHint} onClick={press} testId="cell-play">
            {generating ? (
              <Loader2 size={15} className="animate-spin" />
            ) : playing ? (
              <Pause size={15} />
            ) : (
              <Play size={15} />
            )}
          </IconButton>
        ) : null}
        {!blank && hasAudio && !generating ? (
          <IconButton
            live={live}
            hint={t.cell.regenerate}
            onClick={() => p.onGenerate(cell.id)}
            testId="cell-regenerate"
          >
            <RotateCw size={15} />
          </IconButton>
        ) : null}
        <IconButton
          live={live}
          hint={generating ? t.editor.cannotDeleteWhileGenerating : t.common.delete}
          onClick={remove}
          disabled={generating}
          testId="cell-delete"
        >
          <Trash2 size={15} />
        </IconButton>
      </div>
    </div>
  );
}

export const CellView = memo(CellViewImpl);
