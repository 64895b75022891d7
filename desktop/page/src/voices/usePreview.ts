// Playing a voice's sample from a panel: a stored preview plays its URL, a
// voice without one is generated on demand.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { t } from '../i18n';
import { openModelManager, useController } from '../shared/controller';
import { player, usePlayerState } from '../shared/audioPlayer';
import { playOnDemandPreview, previewKind } from '../speech/voiceRules';
import type { Voice } from '../bridge/types';

export function useVoicePreview(owner: string, active = true) {
  const ps = usePlayerState();
  const [playingKey, setPlayingKey] = useState<string | null>(null);
  const [generatingKey, setGeneratingKey] = useState<string | null>(null);
  const activeRef = useRef(active);
  activeRef.current = active;

  useEffect(() => {
    if (ps.owner !== owner || !ps.playing) setPlayingKey(null);
  }, [ps.owner, ps.playing, owner]);

  // Leaving the screen stops the sample.
  useEffect(() => {
    if (!active) player.stopIfOwner(owner);
  }, [active, owner]);
  useEffect(() => () => player.stopIfOwner(owner), [owner]);

  const stop = useCallback(() => {
    player.stopIfOwner(owner);
    setPlayingKey(null);
  }, [owner]);

  const toggle = useCallback(
    async (voice: Voice) => {
      const st = player.getState();
      if (playingKey === voice.key && st.owner === owner && st.playing) {
        player.pause();
        setPlayingKey(null);
        return;
      }
      const kind = previewKind(voice);
      if (kind.kind === 'play') {
        player.play(kind.url, owner, { onEnd: () => setPlayingKey(null), onError: () => setPlayingKey(null) });
        setPlayingKey(voice.key);
        return;
      }
      player.claim(owner);
      if (kind.kind === 'unavailable') {
        toast.info(t().common.audioUnavailable);
        return;
      }
      if (kind.kind === 'none') return;
      const ok = await playOnDemandPreview({
        owner,
        voiceKey: voice.key,
        lang: voice.lang,
        engines: useController.getState().engines,
        isActive: () => activeRef.current,
        setGenerating: (on) => setGeneratingKey(on ? voice.key : null),
        openModelManager: () => openModelManager(),
      });
      if (ok) setPlayingKey(voice.key);
    },
    [owner, playingKey],
  );

  return { playingKey, generatingKey, toggle, stop };
}
