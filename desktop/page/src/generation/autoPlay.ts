// Plays a freshly generated cell once, under the editor's owner id.
import { useEffect } from 'react';
import { player } from '../state/player';
import { editorHost } from './host';
import { clearAutoPlay, useGeneration } from './store';

export function useAutoPlay(ownerId: string, setPlayingCellId: (id: string | null) => void): void {
  const cellId = useGeneration((s) => s.autoPlayCellId);
  useEffect(() => {
    if (!cellId) return;
    const url = editorHost()?.audioUrl(cellId);
    if (!url) return;
    clearAutoPlay();
    const done = () => setPlayingCellId(null);
    player.play(url, ownerId, { onEnd: done, onError: done });
    setPlayingCellId(cellId);
  }, [cellId, ownerId, setPlayingCellId]);
}
