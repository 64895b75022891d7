// The foot of the project screen: speech-server state, file generation
// progress and cancel, Play all with its playback bar, auto-scroll, the
// audio folder and the "Generate file" menu.
import { useEffect, useRef, useState } from 'react';
import { DropdownMenu } from 'radix-ui';
import { ChevronDown, FolderOpen, Locate, Pause, Play } from 'lucide-react';
import type { Dict } from '../i18n';
import { docApi } from '../bridge/documentApi';
import { cancelFileGeneration, requestFileGeneration } from './generate';
import { editorHost } from './editorHost';
import { playableCells, seekFraction, setAutoScroll, togglePlayAll, usePlayAll } from './playAll';
import { useGeneration } from './generationStore';
import { restartServer, setAudioDir, useController } from '../shared/controller';
import { cn } from '../shared/ui/cn';
import { Tip } from '../shared/ui/tooltip';
import { statusText } from '../shared/ttsStatus';

/** Width of the file generation bar in whole percent. */
export function fileGenPercent(current: number, total: number): number {
  if (total <= 0) return 0;
  return Math.round((Math.min(current + 1, total - 1) / total) * 100);
}

function fileGenPercentText(current: number, total: number): string {
  if (total <= 0) return '0.00%';
  return `${((Math.min(current + 1, total - 1) / total) * 100).toFixed(2)}%`;
}

const DOT: Record<string, string> = {
  ready: 'bg-emerald-500',
  starting: 'bg-amber-400 animate-pulse',
  offline: 'bg-zinc-400',
  error: 'bg-red-500',
};

export function StatusBar({ t, fileName }: { t: Dict; fileName: string | null }) {
  const status = useController((s) => s.status);
  const converting = useController((s) => s.conversionActive);
  const hasAudioDir = useController((s) => s.hasAudioDir);
  const progress = useGeneration((s) => s.fileGenProgress);
  const cancelling = useGeneration((s) => s.fileGenCancelling);
  const audioGenCount = useGeneration((s) => s.audioGenCount);
  const play = usePlayAll();
  const [hover, setHover] = useState<{ x: number; text: string } | null>(null);
  const barRef = useRef<HTMLDivElement>(null);

  // Whether the document has audio files; asked again after every saved cell.
  useEffect(() => {
    if (!fileName) {
      setAudioDir(false, null);
      return;
    }
    let live = true;
    const open = () => void docApi.OpenAudioFolder(fileName).catch(() => {});
    docApi
      .HasFileAudioDir(fileName)
      .then((has) => live && setAudioDir(!!has, open))
      .catch(() => live && setAudioDir(false, open));
    return () => {
      live = false;
    };
  }, [fileName, audioGenCount]);

  const generating = !!progress;
  const showCentre = !!fileName && hasAudioDir && !converting;
  const playHint = generating
    ? t.toolbar.generating
    : play.playing
      ? t.toolbar.pause
      : play.running
        ? t.toolbar.resume
        : t.toolbar.playFullAudio;

  const onBarMove = (e: React.MouseEvent<HTMLDivElement>) => {
    const list = playableCells();
    const rect = barRef.current?.getBoundingClientRect();
    if (!rect || list.length === 0) return setHover(null);
    const f = (e.clientX - rect.left) / rect.width;
    const i = Math.min(Math.floor(Math.max(0, f) * list.length), list.length - 1);
    const all = editorHost()?.cells() ?? [];
    const n = all.findIndex((c) => c.id === list[i].id) + 1;
    setHover({ x: e.clientX - rect.left, text: t.toolbar.paragraph(n, list[i].text.slice(0, 40)) });
  };

  return (
    <div
      data-testid="status-bar"
      className="flex h-10 shrink-0 items-center gap-3 border-t border-zinc-200 bg-zinc-50 px-3 text-xs dark:border-zinc-800 dark:bg-zinc-900"
    >
      <button
        type="button"
        data-testid="tts-status"
        data-status={status}
        disabled={status !== 'error'}
        onClick={() => restartServer()}
        className="flex items-center gap-1.5 whitespace-nowrap text-zinc-600 disabled:cursor-default dark:text-zinc-300"
      >
        <span className={cn('h-2 w-2 rounded-full', DOT[status] ?? DOT.offline)} />
        {statusText(t, status)}
      </button>
      <div className="flex min-w-0 flex-1 items-center gap-2">
        {generating && !converting ? (
          <div className="h-1.5 flex-1 overflow-hidden rounded bg-zinc-200 dark:bg-zinc-800" data-testid="file-gen-bar">
            <div
              className="h-full bg-accent-500 transition-all"
              style={{ width: `${fileGenPercent(progress.current, progress.total)}%` }}
            />
          </div>
        ) : play.running ? (
          <div
            ref={barRef}
            data-testid="playback-bar"
            className="relative h-1.5 flex-1 cursor-pointer rounded bg-zinc-200 dark:bg-zinc-800"
            onClick={(e) => {
              const rect = barRef.current!.getBoundingClientRect();
              seekFraction((e.clientX - rect.left) / rect.width);
            }}
            onMouseMove={onBarMove}
            onMouseLeave={() => setHover(null)}
          >
            <div className="h-full rounded bg-emerald-500" style={{ width: `${play.pct}%` }} />
            {hover ? (
              <div
                className="absolute bottom-3 z-20 -translate-x-1/2 rounded bg-zinc-900 px-2 py-1 whitespace-nowrap text-white"
                style={{ left: hover.x }}
              >
                {hover.text}
              </div>
            ) : null}
          </div>
        ) : null}
      </div>
      {showCentre ? (
        <div className="flex items-center gap-1">
          <Tip content={t.toolbar.autoScroll} side="top">
            <button
              type="button"
              aria-label={t.toolbar.autoScroll}
              aria-pressed={play.autoScroll}
              onClick={() => setAutoScroll(!play.autoScroll)}
              className={cn('rounded p-1.5', play.autoScroll ? 'text-accent-600' : 'text-zinc-400')}
            >
              <Locate size={14} />
            </button>
          </Tip>
          <Tip content={playHint} side="top">
            <button
              type="button"
              data-testid="play-all"
              aria-label={playHint}
              disabled={generating}
              onClick={() => togglePlayAll()}
              className="rounded p-1.5 text-zinc-700 hover:bg-zinc-200 disabled:opacity-40 dark:text-zinc-200 dark:hover:bg-zinc-800"
            >
              {play.playing ? <Pause size={14} /> : <Play size={14} />}
            </button>
          </Tip>
          <Tip content={t.toolbar.openAudioFolder} side="top">
            <button
              type="button"
              aria-label={t.toolbar.openAudioFolder}
              onClick={() => fileName && void docApi.OpenAudioFolder(fileName).catch(() => {})}
              className="rounded p-1.5 text-zinc-600 hover:bg-zinc-200 dark:hover:bg-zinc-800"
            >
              <FolderOpen size={14} />
            </button>
          </Tip>
        </div>
      ) : null}
      {fileName && !converting ? (
        generating ? (
          <div className="flex items-center gap-2">
            <span data-testid="file-gen-percent">{fileGenPercentText(progress.current, progress.total)}</span>
            <button
              type="button"
              data-testid="file-gen-cancel"
              disabled={cancelling || progress.current < 0}
              onClick={() => cancelFileGeneration()}
              className="rounded border border-zinc-300 px-2 py-1 disabled:opacity-50 dark:border-zinc-700"
            >
              {cancelling
                ? t.toolbar.cancelling
                : progress.current < 0
                  ? t.toolbar.preparing
                  : t.toolbar.cancel(progress.current, progress.total)}
            </button>
          </div>
        ) : (
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild disabled={status !== 'ready'}>
              <button
                type="button"
                data-testid="generate-file"
                className="flex items-center gap-1 rounded bg-accent-600 px-2.5 py-1 font-medium text-white disabled:opacity-50"
              >
                {t.toolbar.generateFile} <ChevronDown size={12} />
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content
                side="top"
                align="end"
                className="z-50 min-w-44 rounded-lg border border-zinc-200 bg-white p-1 text-sm shadow-lg dark:border-zinc-700 dark:bg-zinc-900"
              >
                <DropdownMenu.Item
                  data-testid="generate-new-changed"
                  className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-zinc-100 dark:data-[highlighted]:bg-zinc-800"
                  onSelect={() => requestFileGeneration(false, { autoScroll: () => usePlayAll.getState().autoScroll })}
                >
                  {t.toolbar.generateModifiedNew}
                </DropdownMenu.Item>
                <DropdownMenu.Item
                  data-testid="generate-all"
                  className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-zinc-100 dark:data-[highlighted]:bg-zinc-800"
                  onSelect={() => requestFileGeneration(true, { autoScroll: () => usePlayAll.getState().autoScroll })}
                >
                  {t.toolbar.regenerateAll}
                </DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        )
      ) : null}
    </div>
  );
}
