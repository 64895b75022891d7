// Step 3 of a batch task: each document's state and progress, with playback
// of the merged files and their folders.
import { useState } from 'react';
import { FolderOpen, Loader2, Pause, Play } from 'lucide-react';
import { toast } from 'sonner';
import type { Dict } from '../i18n';
import { docApi } from '../bridge/documentApi';
import { player, usePlayerState } from '../shared/audioPlayer';
import { splitFileName } from '../workspace/workspaceRules';
import { taskMergeFormat, useTaskEngine, type DocState, type TaskOptions } from './taskEngine';
import { currentName } from './renames';

const OWNER = 'task-results';

/** The progress column: "{current + 1}/{total}" while generating, "Done" or "Done ({n} skipped)" after success, else "—". */
export function progressText(t: Dict, st: DocState | undefined): string {
  if (!st) return '—';
  if (st.status === 'generating' && st.progress && st.progress.total > 0)
    return `${st.progress.current + 1}/${st.progress.total}`;
  if (st.status === 'success') return st.skipped ? t.step3.skipped(st.skipped) : t.step3.done;
  return '—';
}

export function ResultsStep({ t, files, options }: { t: Dict; files: string[]; options: TaskOptions }) {
  const states = useTaskEngine((s) => s.fileGenStates);
  const skipNotes = useTaskEngine((s) => s.skipNotes);
  const ps = usePlayerState();
  const [playingFile, setPlayingFile] = useState<string | null>(null);
  const label: Record<string, string> = {
    queued: t.taskDashboard.queued,
    generating: t.taskDashboard.generating,
    success: t.taskDashboard.success,
    failed: t.taskDashboard.failed,
    cancelled: t.taskDashboard.cancelled,
  };

  const togglePlay = async (file: string) => {
    const done = () => setPlayingFile(null);
    // The document's own audio, playing or paused, goes on where it stopped.
    if (playingFile === file && ps.owner === OWNER && ps.url) {
      if (ps.playing) player.pause();
      else player.resumeOrPlay(ps.url, OWNER, { onEnd: done, onError: done });
      return;
    }
    try {
      // A document renamed during or after its task has its book under its new name.
      const name = currentName(file);
      const info = await docApi.GetFullAudioInfo(name, taskMergeFormat(options.audioFormat));
      // The merged file was removed (or never written): say so rather than play nothing.
      if (!info?.exists) {
        toast.info(t.outcomes.mergedFileMissing(name));
        return;
      }
      if (!info.url) {
        toast.info(t.common.audioUnavailable);
        return;
      }
      player.play(info.url, OWNER, { onEnd: done, onError: done });
      setPlayingFile(file);
    } catch {
      toast.info(t.common.audioUnavailable);
    }
  };

  return (
    <div className="p-6">
      <div className="mb-3 flex items-baseline gap-3">
        <h3 className="font-medium">{t.step3.generationResults}</h3>
        <span className="text-xs text-zinc-500">{t.step3.fileCount(files.length)}</span>
      </div>
      <table data-testid="task-results" className="w-full text-left text-sm">
        <thead className="text-xs text-zinc-500">
          <tr>
            <th className="p-2">{t.step3.fileName}</th>
            <th className="p-2">{t.step3.status}</th>
            <th className="p-2">{t.step3.progress}</th>
            <th className="p-2">{t.step3.actions}</th>
          </tr>
        </thead>
        <tbody>
          {files.map((f) => {
            const st = states[f];
            const { name, format } = splitFileName(f);
            const playing = playingFile === f && ps.owner === OWNER && ps.playing;
            return (
              <tr
                key={f}
                data-testid="task-result-row"
                data-file={f}
                data-status={st?.status ?? ''}
                className="border-t border-zinc-100 dark:border-zinc-800"
              >
                <td className="p-2">
                  <span className="font-medium">{name}</span>
                  {format && <span className="ml-2 text-xs uppercase text-zinc-400">{format}</span>}
                </td>
                <td className="p-2" title={st?.error}>
                  <span className="inline-flex items-center gap-1">
                    {st?.status === 'generating' && <Loader2 size={12} className="animate-spin" />}
                    {st ? label[st.status] : ''}
                  </span>
                  {st?.status === 'failed' && st.error && (
                    <span data-testid="task-result-error" className="block text-xs text-red-600">
                      {st.error}
                    </span>
                  )}
                </td>
                <td className="p-2">
                  <span data-testid="task-result-progress" className="tabular-nums">
                    {progressText(t, st)}
                  </span>
                  {st?.status === 'success' && st.skipped && skipNotes[f] ? (
                    <span
                      data-testid="task-result-skipped"
                      className="block text-xs text-amber-700 dark:text-amber-400"
                    >
                      {skipNotes[f]}
                    </span>
                  ) : null}
                </td>
                <td className="p-2">
                  {st?.status === 'success' && (
                    <span className="flex gap-2">
                      <button
                        type="button"
                        data-testid="task-result-play"
                        data-playing={playing}
                        aria-label={playing ? t.step3.pauseAudioOf(f) : t.step3.playAudioOf(f)}
                        className="inline-flex items-center gap-1 rounded px-2 py-1 hover:bg-zinc-100 dark:hover:bg-zinc-800"
                        onClick={() => void togglePlay(f)}
                      >
                        {playing ? <Pause size={14} /> : <Play size={14} />}
                        {playing ? t.step3.pause : t.step3.playAudio}
                      </button>
                      <button
                        type="button"
                        className="inline-flex items-center gap-1 rounded px-2 py-1 hover:bg-zinc-100 dark:hover:bg-zinc-800"
                        onClick={() => void docApi.OpenAudioFolder(currentName(f)).catch(() => {})}
                      >
                        <FolderOpen size={14} />
                        {t.step3.openFileFolder}
                      </button>
                    </span>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
