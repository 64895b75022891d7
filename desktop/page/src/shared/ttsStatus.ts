// How the speech server's state is shown: the status text and the dot's colour.
import type { Dict } from '../i18n';
import type { TTSStatusText } from '../bridge/types';

export const STATUS_DOT: Record<TTSStatusText, string> = {
  ready: 'bg-emerald-500',
  starting: 'bg-amber-400 animate-pulse',
  error: 'bg-red-500',
  offline: 'bg-zinc-400',
};

/** "TTS ready", "TTS loading...", "TTS error - click to fix" or "TTS offline". */
export function statusText(t: Dict, status: TTSStatusText): string {
  if (status === 'ready') return t.ttsStatus.ready;
  if (status === 'starting') return t.ttsStatus.loading;
  if (status === 'error') return t.ttsStatus.error;
  return t.ttsStatus.offline;
}
