// Plays a freshly generated cell once, under the editor's owner id.
import { useEffect } from 'react';
import { player } from '../shared/audioPlayer';
import { editorHost } from './editorHost';
import { clearAutoPlay, useGeneration } from './generationStore';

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
