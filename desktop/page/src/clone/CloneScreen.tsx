// The cloning screen: consent, reading the verification text into the
// microphone within 30 s, verification, naming, the clone and its outcome.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Loader2, Mic, Square } from 'lucide-react';
import { toast } from 'sonner';
import { onEvent } from '../bridge/call';
import { openModelManager, setActiveTab, useController } from '../shared/controller';
import type { ScreenProps } from '../shared/screenProps';
import { telemetry } from '../shared/telemetry';
import { UI_LANGUAGES } from '../i18n/languages';
import { CoverPicker } from '../library/CoverPicker';
import { currentManifest, ensureManifest } from '../models/manifest';
import { availableHere } from '../models/catalogue';
import { OfferedModels } from '../models/OfferedModels';
import { player, usePlayerState } from '../shared/audioPlayer';
import { takeLock } from '../shared/generationLock';
import { Button } from '../shared/ui/button';
import { useSettings } from '../settings/settings';
import { cloneApi, type VerificationText } from './api';
import { MicrophoneError, startCapture, type Capture } from './recorder';
import {
  cloneCandidates,
  cloneEngines,
  cloneLanguage,
  cloneMessage,
  cloneModelsFor,
  cloneOffer,
  enginesLackingClone,
  partialValue,
  previewTexts,
  bothLabels,
  progressLabel,
} from './rules';
import type { Manifest } from '../bridge/types';
import { errorText } from '../shared/errorText';
import { bytesToBase64 } from '../speech/audioEncoders';

type Step = 'consent' | 'recording' | 'verifying' | 'naming' | 'cloning' | 'done' | 'error';

const WINDOW_MS = 30_000;
const OWNER = 'clone-recording';

export function CloneScreen({ t }: ScreenProps) {
  const ui = useSettings((s) => s.settings.language) || 'en';
  const engines = useController((s) => s.engines);
  const [manifest, setManifest] = useState<Manifest | null>(currentManifest());
  useEffect(() => {
    if (Object.keys(engines).length > 0) void ensureManifest().then(setManifest);
  }, [engines]);
  const entries = useMemo(() => cloneEngines(engines, manifest), [engines, manifest]);
  const lang = cloneLanguage(ui, entries);
  const candidates = cloneCandidates(entries, lang);

  const [step, setStep] = useState<Step>('consent');
  const [verification, setVerification] = useState<VerificationText | null>(null);
  const [isRecording, setIsRecording] = useState(false);
  const [wav, setWav] = useState<Uint8Array | null>(null);
  const [similarity, setSimilarity] = useState(0);
  const [error, setError] = useState('');
  const [savedPath, setSavedPath] = useState('');
  const [wavHash, setWavHash] = useState('');
  const [progress, setProgress] = useState<{ engine: string; pct: number } | null>(null);
  const [name, setName] = useState('');
  const [cover, setCover] = useState('');
  const [coverOpen, setCoverOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const capture = useRef<Capture | null>(null);
  const coverAnchor = useRef<HTMLButtonElement>(null);
  const stepRef = useRef(step);
  stepRef.current = step;
  const playing = usePlayerState();
  const recordingUrl = useMemo(
    () => (wav ? URL.createObjectURL(new Blob([wav as BlobPart], { type: 'audio/wav' })) : ''),
    [wav],
  );
  useEffect(() => () => (recordingUrl ? URL.revokeObjectURL(recordingUrl) : undefined), [recordingUrl]);

  useEffect(
    () =>
      onEvent('clone:progress', (p) => {
        const e = (p ?? {}) as { engine?: string; pct?: number };
        setProgress({ engine: String(e.engine ?? ''), pct: Number(e.pct ?? 0) });
      }),
    [],
  );

  const stopCapture = useCallback(() => {
    const c = capture.current;
    if (!c) return;
    capture.current = null;
    setIsRecording(false);
    setWav(c.stop());
  }, []);

  const reset = useCallback(() => {
    if (capture.current) capture.current.stop();
    capture.current = null;
    player.stopIfOwner(OWNER);
    setIsRecording(false);
    setWav(null);
    setVerification(null);
    setSavedPath('');
    setWavHash('');
    setError('');
    setSimilarity(0);
    setStep('consent');
  }, []);

  // The 30-second window of a shown text.
  useEffect(() => {
    if (step !== 'recording') return;
    const timer = setTimeout(() => {
      if (stepRef.current !== 'recording') return;
      if (capture.current) {
        capture.current.stop();
        capture.current = null;
        setIsRecording(false);
      }
      setError(t.voiceClone.verificationTimeout);
      setStep('error');
    }, WINDOW_MS);
    return () => clearTimeout(timer);
  }, [step, verification, t]);

  const newText = async (): Promise<boolean> => {
    try {
      const v = await cloneApi.GenerateVerificationText(lang);
      setVerification(v);
      setWav(null);
      setSimilarity(0);
      setSavedPath('');
      setWavHash('');
      setError('');
      return true;
    } catch (e) {
      setError(String(e));
      return false;
    }
  };

  const agree = async () => {
    if (await newText()) setStep('recording');
  };

  const retry = async () => {
    if (await newText()) setStep('recording');
  };

  const startRecording = async () => {
    try {
      if (await cloneApi.IsLidClosed()) {
        toast.error(t.voiceClone.lidClosed);
        return;
      }
    } catch {
      // A failing lid query does not block the recording.
    }
    const openSettings = {
      label: t.voiceClone.openSettings,
      onClick: () => void cloneApi.OpenMicrophoneSettings().catch(() => {}),
    };
    const access = await cloneApi.RequestMicrophoneAccess().catch(() => '');
    if (access !== 'granted') {
      toast.error(t.voiceClone.micDenied, {
        description: t.voiceClone.micDeniedDesc,
        action: openSettings,
        duration: 8000,
      });
      return;
    }
    try {
      const c = await startCapture();
      if (stepRef.current !== 'recording') {
        c.stop();
        return;
      }
      capture.current = c;
      setIsRecording(true);
    } catch (e) {
      if (e instanceof MicrophoneError && e.kind === 'missing') {
        toast.error(t.voiceClone.micNotFound, { description: t.voiceClone.micNotFoundDesc, duration: 8000 });
      } else {
        const reason = errorText(e);
        toast.error(t.voiceClone.micDenied, {
          description: `${t.voiceClone.micDeniedDesc} (${reason})`,
          action: openSettings,
          duration: 8000,
        });
      }
    }
  };

  // A finished recording is verified at once.
  useEffect(() => {
    if (!wav || step !== 'recording' || !verification) return;
    const v = verification;
    setStep('verifying');
    void (async () => {
      try {
        const saved = await cloneApi.SaveCloneRecording(bytesToBase64(wav));
        if (saved.error || saved.errorCode) {
          setError(cloneMessage(t, saved.errorCode, saved.error));
          setStep('error');
          return;
        }
        const path = saved.data ?? '';
        setSavedPath(path);
        const r = await cloneApi.VerifyCloneRecording(path, v.text, v.code, lang);
        if (r.passed) {
          setSimilarity(r.similarity);
          setWavHash(r.wavHash ?? '');
          setName('');
          setCover('');
          setStep('naming');
        } else {
          setError(r.errorCode || r.error ? cloneMessage(t, r.errorCode, r.error) : t.voiceClone.verificationFailedMsg);
          setStep('error');
        }
      } catch (e) {
        setError(String(e));
        setStep('error');
      }
    })();
  }, [wav, step, verification, lang, t]);

  const startClone = async (engine: string) => {
    setMenuOpen(false);
    if (!savedPath || !verification) return;
    const lock = takeLock('clone');
    if (!lock) {
      toast.info(t.generation.locked(t.generation.channelLabel.clone));
      return;
    }
    setStep('cloning');
    setProgress(null);
    telemetry.cloneCreateStart(lang);
    const started = Date.now();
    try {
      const a = await cloneApi.ExecuteClone(
        savedPath,
        name.trim(),
        lang,
        verification.text,
        cover,
        wavHash,
        previewTexts(lang),
        engine,
      );
      if (a.error || a.errorCode) {
        telemetry.cloneCreateFailed(lang, a.errorCode || a.error || '');
        setError(cloneMessage(t, a.errorCode, a.error));
        setStep('error');
        return;
      }
      let reported = '';
      if (a.partial) {
        const label = entries.find((e) => e.param === a.partial)?.label ?? a.partial;
        toast.warning(t.voiceClone.partialClone(label));
        reported = partialValue(a.partial, a.partialReason);
      }
      telemetry.cloneCreateComplete(lang, (Date.now() - started) / 1000, reported);
      setStep('done');
    } catch (e) {
      telemetry.cloneCreateFailed(lang, String(e));
      setError(String(e));
      setStep('error');
    } finally {
      lock.release();
    }
  };

  const playRecording = () => {
    if (!recordingUrl) return;
    if (playing.owner === OWNER && playing.playing) player.stop();
    else player.play(recordingUrl, OWNER);
  };
  const recordingButton = recordingUrl ? (
    <Button variant="secondary" data-testid="clone-play-recording" onClick={playRecording}>
      {playing.owner === OWNER && playing.playing ? t.voiceClone.pause : t.voiceClone.playRecording}
    </Button>
  ) : null;

  if (entries.length === 0) {
    const lacking = enginesLackingClone(engines, manifest, t.voiceLibrary.native) || 'Unknown';
    const offering = manifest?.models
      ? Object.entries(manifest.models)
          .filter(([, m]) => m.features?.clone === true)
          .map(([id, m]) => ({ id, label: m.label ?? id }))
      : [];
    return (
      <div data-testid="clone-screen" className="flex h-full flex-col gap-3 overflow-y-auto p-6">
        <h1 className="text-lg font-semibold">{t.voiceClone.title}</h1>
        <p className="text-sm text-zinc-500">{t.voiceClone.subtitle}</p>
        <p data-testid="clone-unsupported" className="text-sm">
          {t.voiceClone.unsupported(lacking)}
        </p>
        <div className="flex flex-col items-start gap-2 text-sm">
          <OfferedModels
            t={t}
            title={t.voiceClone.supportedModelsTitle}
            models={offering}
            engines={engines}
            enableText={t.voiceClone.enableModel}
          />
        </div>
      </div>
    );
  }

  const fallbackNote = () => {
    if (lang !== 'en' || ui === 'en') return null;
    // Only models that can run here are worth enabling for the interface language.
    const models = cloneModelsFor(manifest, ui, (id) => availableHere(id, engines));
    return (
      <div
        data-testid="clone-fallback-note"
        className="rounded-lg bg-amber-50 p-3 text-sm text-amber-900 dark:bg-amber-950 dark:text-amber-100"
      >
        <p>{t.voiceClone.readFallbackNote}</p>
        {UI_LANGUAGES.some((l) => l.code === ui) && models.length > 0 ? (
          <p className="mt-1">
            {cloneOffer(t, ui, models)}{' '}
            <button type="button" className="underline" onClick={() => openModelManager()}>
              {t.voiceClone.enableModel}
            </button>
          </p>
        ) : null}
      </div>
    );
  };

  const body = () => {
    switch (step) {
      case 'consent':
        return (
          <section data-testid="clone-consent" className="flex max-w-xl flex-col gap-3">
            <h2 className="text-base font-semibold">{t.voiceClone.consentTitle}</h2>
            <p className="text-sm text-zinc-500">{t.voiceClone.consentSubtitle}</p>
            <p className="rounded-lg bg-zinc-100 p-3 text-sm dark:bg-zinc-800">{t.voiceClone.consentNotice}</p>
            <ol className="list-decimal pl-5 text-sm">
              <li>{t.voiceClone.consentStep1}</li>
              <li>{t.voiceClone.consentStep2}</li>
              <li>{t.voiceClone.consentStep3}</li>
            </ol>
            <p className="text-sm font-medium">{t.voiceClone.consentOwn}</p>
            <ul className="list-disc pl-5 text-sm">
              <li>{t.voiceClone.consentUse}</li>
              <li>{t.voiceClone.consentPersonal}</li>
              <li>{t.voiceClone.consentTip}</li>
            </ul>
            {error ? <p className="text-sm text-red-600">{error}</p> : null}
            <div>
              <Button data-testid="clone-agree" onClick={() => void agree()}>
                {t.voiceClone.consentAgree}
              </Button>
            </div>
          </section>
        );
      case 'recording':
        return (
          <section data-testid="clone-recording" className="flex max-w-2xl flex-col gap-3">
            <h2 className="text-base font-semibold">{t.voiceClone.readAloud}</h2>
            <p className="text-sm text-zinc-500">
              {t.voiceClone.readSubtitle} {t.voiceClone.timeLimit}
            </p>
            {fallbackNote()}
            <p
              data-testid="clone-text"
              className="rounded-lg border border-zinc-200 p-4 text-2xl leading-relaxed dark:border-zinc-700"
            >
              {verification?.text}
            </p>
            {isRecording ? (
              <p data-testid="clone-recording-indicator" className="flex items-center gap-2 text-sm text-red-600">
                <Mic size={16} /> {t.voiceClone.recording}
              </p>
            ) : null}
            <div className="flex gap-2">
              {isRecording ? (
                <Button data-testid="clone-stop" variant="danger" onClick={stopCapture}>
                  <Square size={14} /> {t.voiceClone.stopRecording}
                </Button>
              ) : wav ? null : (
                <Button data-testid="clone-start-recording" onClick={() => void startRecording()}>
                  <Mic size={14} /> {t.voiceClone.startRecording}
                </Button>
              )}
              {isRecording ? null : (
                <Button variant="secondary" data-testid="clone-cancel" onClick={reset}>
                  {t.voiceClone.cancel}
                </Button>
              )}
            </div>
          </section>
        );
      case 'verifying':
        return (
          <section data-testid="clone-verifying" className="flex items-center gap-3">
            <Loader2 className="animate-spin" size={20} />
            <div>
              <h2 className="text-base font-semibold">{t.voiceClone.verifying}</h2>
              <p className="text-sm text-zinc-500">{t.voiceClone.verifyingSubtitle}</p>
            </div>
          </section>
        );
      case 'naming': {
        const disabled = name.trim() === '';
        return (
          <section data-testid="clone-naming" className="flex max-w-xl flex-col gap-3">
            <h2 className="text-base font-semibold">{t.voiceClone.verificationPassed}</h2>
            <p data-testid="clone-similarity" className="text-sm text-zinc-500">
              {t.voiceClone.similarityLabel(Math.round(similarity * 100))}
            </p>
            <div>{recordingButton}</div>
            <div className="flex items-center gap-3">
              <button
                ref={coverAnchor}
                type="button"
                data-testid="clone-cover"
                onClick={() => setCoverOpen((o) => !o)}
                className="flex h-16 w-16 items-center justify-center overflow-hidden rounded-full bg-zinc-100 text-2xl dark:bg-zinc-800"
              >
                {cover ? <img src={cover} alt="" className="h-full w-full object-cover" /> : '🙂'}
              </button>
              <CoverPicker
                t={t}
                anchor={coverAnchor}
                open={coverOpen}
                onClose={() => setCoverOpen(false)}
                onPick={(url) => {
                  setCover(url);
                  setCoverOpen(false);
                }}
              />
              <input
                data-testid="clone-name"
                autoFocus
                maxLength={30}
                value={name}
                placeholder={t.voiceClone.namePlaceholder}
                onChange={(e) => setName(e.target.value.slice(0, 30))}
                className="h-9 flex-1 rounded-lg border border-zinc-200 px-3 text-sm dark:border-zinc-700 dark:bg-zinc-900"
              />
            </div>
            <div className="relative flex gap-2">
              <Button variant="secondary" data-testid="clone-cancel" onClick={reset}>
                {t.voiceClone.cancel}
              </Button>
              <Button
                data-testid="clone-start"
                disabled={disabled}
                onClick={() =>
                  candidates.length >= 2 ? setMenuOpen((o) => !o) : void startClone(candidates[0]?.param ?? 'qwen3')
                }
              >
                {t.voiceClone.startCloning}
              </Button>
              {menuOpen && candidates.length >= 2 ? (
                <div className="absolute top-10 left-24 z-20 flex min-w-48 flex-col rounded-lg border border-zinc-200 bg-white p-1 shadow-lg dark:border-zinc-700 dark:bg-zinc-900">
                  {candidates.map((c) => (
                    <button
                      key={c.param}
                      type="button"
                      data-testid={`clone-engine-${c.param}`}
                      disabled={disabled}
                      onClick={() => void startClone(c.param)}
                      className="rounded px-2 py-1.5 text-left text-sm hover:bg-zinc-100 dark:hover:bg-zinc-800"
                    >
                      {t.voiceClone.only(c.label)}
                    </button>
                  ))}
                  <button
                    type="button"
                    data-testid="clone-engine-both"
                    disabled={disabled}
                    onClick={() => void startClone('both')}
                    className="rounded px-2 py-1.5 text-left text-sm hover:bg-zinc-100 dark:hover:bg-zinc-800"
                  >
                    {t.voiceClone.both(...bothLabels(candidates))}
                  </button>
                </div>
              ) : null}
            </div>
          </section>
        );
      }
      case 'cloning': {
        const pct = Math.min(100, progress?.pct ?? 0);
        return (
          <section data-testid="clone-cloning" className="flex max-w-xl flex-col gap-3">
            <div className="flex items-center gap-3">
              <Loader2 className="animate-spin" size={20} />
              <div>
                <h2 className="text-base font-semibold">{t.voiceClone.creatingClone}</h2>
                <p className="text-sm text-zinc-500">{t.voiceClone.cloningSubtitle}</p>
              </div>
            </div>
            {progress ? (
              <div data-testid="clone-progress" data-pct={Math.round(pct)}>
                <div className="h-2 overflow-hidden rounded bg-zinc-200 dark:bg-zinc-700">
                  <div className="h-full bg-accent-600" style={{ width: `${pct}%` }} />
                </div>
                <p className="mt-1 text-xs text-zinc-500">
                  {progressLabel(progress.engine)} · {Math.round(pct)}%
                </p>
              </div>
            ) : null}
            <p className="text-xs text-zinc-500">{t.voiceClone.cloningWait}</p>
          </section>
        );
      }
      case 'done':
        return (
          <section data-testid="clone-done" className="flex max-w-xl flex-col gap-3">
            <h2 className="text-base font-semibold">{t.voiceClone.cloneCreated}</h2>
            <p className="text-sm text-zinc-500">{t.voiceClone.cloneCreatedSubtitle}</p>
            <div className="flex gap-2">
              <Button variant="secondary" data-testid="clone-another" onClick={reset}>
                {t.voiceClone.cloneAnother}
              </Button>
              <Button
                data-testid="clone-go-library"
                onClick={() => setActiveTab('library', { libraryFromDesign: true })}
              >
                {t.voiceClone.goToLibrary}
              </Button>
            </div>
          </section>
        );
      case 'error':
        return (
          <section data-testid="clone-error" className="flex max-w-xl flex-col gap-3">
            <h2 className="text-base font-semibold">{t.voiceClone.verificationFailed}</h2>
            <p data-testid="clone-error-message" className="text-sm text-red-600">
              {error || t.voiceClone.verificationFailedMsg}
            </p>
            <div>{recordingButton}</div>
            <div className="text-sm">
              <p className="font-medium">{t.voiceClone.tipsTitle}</p>
              <ul className="list-disc pl-5">
                <li>{t.voiceClone.tip1}</li>
                <li>{t.voiceClone.tip2}</li>
                <li>{t.voiceClone.tip3}</li>
                <li>{t.voiceClone.tip4}</li>
                <li>{t.voiceClone.tip5}</li>
              </ul>
            </div>
            <div className="flex gap-2">
              <Button variant="secondary" data-testid="clone-cancel" onClick={reset}>
                {t.voiceClone.cancel}
              </Button>
              <Button data-testid="clone-try-again" onClick={() => void retry()}>
                {t.voiceClone.tryAgain}
              </Button>
            </div>
          </section>
        );
    }
  };

  return (
    <div data-testid="clone-screen" data-step={step} className="flex h-full flex-col gap-4 overflow-y-auto p-6">
      <header>
        <h1 className="text-lg font-semibold">{t.voiceClone.title}</h1>
        <p className="text-sm text-zinc-500">{t.voiceClone.subtitle}</p>
      </header>
      {body()}
    </div>
  );
}
