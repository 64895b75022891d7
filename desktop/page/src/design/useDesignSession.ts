// One design form's run: the generation lock, the streamed candidates, the
// result view's choices, listening, saving and clean-up. Shared by the Qwen3
// and Ostrel forms and fine-tuning.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import type { Dict } from '../i18n';
import { takeLock, lockChannel, lockLabel, type LockChannel, type LockHandle } from '../shared/generationLock';
import { player, usePlayerState } from '../shared/audioPlayer';
import { setActiveTab, useController, voiceSaved } from '../shared/controller';
import { deleteCandidate, fetchCandidateAudio, type Candidate } from './exchange';
import { errorText } from '../shared/errorText';
import { telemetry } from '../shared/telemetry';
import { voiceApi } from '../library/api';

export type Stage = 'form' | 'loading_engine' | 'generating' | 'result';

export interface SessionState {
  stage: Stage;
  progress: number;
  candidates: Candidate[];
  allFailed: boolean;
  selectedAudio: number;
  voiceName: string;
  description: string;
  resultLang: string;
  uploadedAvatar: string | null;
  avatarType: 'emoji' | 'upload';
  saving: boolean;
  /** Why the run made nothing, when the server or the exchange said so. */
  failReason: string;
}

const INITIAL: SessionState = {
  stage: 'form',
  progress: 0,
  candidates: [],
  allFailed: false,
  selectedAudio: 0,
  voiceName: '',
  description: '',
  resultLang: '',
  uploadedAvatar: null,
  avatarType: 'emoji',
  saving: false,
  failReason: '',
};

export const DEFAULT_AVATAR = '👤';

export function useDesignSession(t: Dict, owner: string, channel: LockChannel) {
  const [s, setS] = useState<SessionState>(INITIAL);
  const ref = useRef(s);
  ref.current = s;
  const abort = useRef<AbortController | null>(null);
  const lock = useRef<LockHandle | null>(null);
  const listen = useRef(0);
  const [playingAudio, setPlayingAudio] = useState<number | null>(null);
  const ps = usePlayerState();
  useEffect(() => {
    if (ps.owner !== owner || !ps.playing) setPlayingAudio(null);
  }, [ps.owner, ps.playing, owner]);

  const patch = useCallback((p: Partial<SessionState>) => setS((old) => ({ ...old, ...p })), []);

  // Leaving the page: abort, stop our audio, drop every candidate.
  useEffect(
    () => () => {
      abort.current?.abort();
      player.stopIfOwner(owner);
      for (const c of ref.current.candidates) deleteCandidate(c.tmpId);
      lock.current?.release();
    },
    [owner],
  );

  /** The status test and the lock; answers the lock or null (with the toast shown). */
  const begin = useCallback((): LockHandle | null => {
    const status = useController.getState().status;
    if (status !== 'ready') {
      toast.error(status === 'starting' ? t.ttsStatus.engineLoading : t.ttsStatus.engineOffline);
      return null;
    }
    const h = takeLock(channel);
    if (!h) {
      toast.info(t.generation.locked(lockLabel(lockChannel() ?? channel, t.generation.channelLabel)));
      return null;
    }
    lock.current = h;
    return h;
  }, [channel, t]);

  /** Runs the request with a fresh abort signal; answers whether any candidate came. */
  const generate = useCallback(
    async (
      start: Partial<SessionState>,
      request: (signal: AbortSignal, onCandidate: (c: Candidate) => void) => Promise<void>,
    ): Promise<boolean> => {
      const ctl = new AbortController();
      abort.current = ctl;
      patch({ ...INITIAL, ...start, stage: 'generating' });
      const got: Candidate[] = [];
      let reason = '';
      try {
        await request(ctl.signal, (c) => {
          got.push(c);
          setS((old) => ({ ...old, candidates: [...old.candidates, c] }));
        });
      } catch (e) {
        console.warn('[design] generation failed', e);
        if (!ctl.signal.aborted) reason = errorText(e);
      }
      if (abort.current === ctl) abort.current = null;
      const failed = got.length === 0;
      patch({ stage: 'result', selectedAudio: 0, allFailed: failed, failReason: failed ? reason : '' });
      lock.current?.release();
      lock.current = null;
      return !failed;
    },
    [patch],
  );

  /**
   * The engine-loading stage, then the load; false when it fails, with the
   * toast `failed(reason)` shown, the form back and the lock released.
   */
  const loadEngine = useCallback(
    async (engine: Parameters<typeof voiceApi.LoadEngine>[0], failed: (reason: string) => string): Promise<boolean> => {
      patch({ stage: 'loading_engine' });
      try {
        await voiceApi.LoadEngine(engine);
        return true;
      } catch (e) {
        toast.error(failed(errorText(e)));
        patch({ stage: 'form' });
        lock.current?.release();
        return false;
      }
    },
    [patch],
  );

  /** generate() reported to telemetry: the start, then the outcome and the seconds it took. */
  const generateTracked = useCallback(
    async (
      start: Partial<SessionState>,
      request: (signal: AbortSignal, onCandidate: (c: Candidate) => void) => Promise<void>,
    ): Promise<boolean> => {
      const started = Date.now();
      telemetry.voiceDesignStart();
      let error = '';
      const ok = await generate(start, (signal, onCandidate) =>
        request(signal, onCandidate).catch((e) => {
          error = errorText(e);
          throw e;
        }),
      );
      telemetry.voiceDesignComplete(
        ok ? 'success' : 'failed',
        ok ? '' : error || 'no candidates',
        error ? 0 : (Date.now() - started) / 1000,
      );
      return ok;
    },
    [generate],
  );

  /** Stops a running request (the form then shows the all-failed result). */
  const cancel = useCallback(() => abort.current?.abort(), []);

  const play = useCallback(
    async (i: number) => {
      const c = ref.current.candidates[i];
      if (!c) return;
      if (playingAudio === i) {
        player.stopIfOwner(owner);
        setPlayingAudio(null);
        return;
      }
      const mine = ++listen.current;
      player.claim(owner);
      try {
        const blob = await fetchCandidateAudio(c.tmpId);
        if (mine !== listen.current || player.getState().owner !== owner) return;
        player.play(URL.createObjectURL(blob), owner, { releaseWhenDone: true });
        setPlayingAudio(i);
      } catch (e) {
        console.warn('[design] candidate audio failed', e);
      }
    },
    [owner, playingAudio],
  );

  const retry = useCallback(() => {
    player.stopIfOwner(owner);
    for (const c of ref.current.candidates) deleteCandidate(c.tmpId);
    setS(INITIAL);
  }, [owner]);

  /** Saves the selected candidate once at a time; the others are dropped on success. */
  const save = useCallback(
    async (store: (c: Candidate, name: string, cover: string) => Promise<void>, savedText: (n: string) => string) => {
      const cur = ref.current;
      if (cur.saving) return;
      const chosen = cur.candidates[cur.selectedAudio];
      if (!chosen) return;
      const name = cur.voiceName.trim() || t.voiceDesign.untitledVoice;
      const cover = cur.avatarType === 'upload' && cur.uploadedAvatar ? cur.uploadedAvatar : DEFAULT_AVATAR;
      ref.current = { ...cur, saving: true };
      patch({ saving: true });
      try {
        await store(chosen, name, cover);
      } catch (e) {
        console.warn('[design] save failed', e);
        toast.error(t.voiceDesign.saveFailed);
        patch({ saving: false });
        return;
      }
      player.stopIfOwner(owner);
      for (const c of cur.candidates) if (c.tmpId !== chosen.tmpId) deleteCandidate(c.tmpId);
      toast.success(savedText(name), {
        action: {
          label: t.voiceDesign.goToLibrary,
          onClick: () => openLibraryDesigned(),
        },
      });
      voiceSaved();
      setS(INITIAL);
    },
    [owner, patch, t],
  );

  return { s, patch, begin, loadEngine, generate, generateTracked, cancel, play, playingAudio, retry, save, lock };
}

function openLibraryDesigned(): void {
  setActiveTab('library', { libraryFromDesign: true });
}
