// Voice fine-tuning: a preset speaker adjusted by a description, three
// candidates out, kept as a "custom" voice.
import { useEffect, useState } from 'react';
import { Play, Square } from 'lucide-react';
import { toast } from 'sonner';
import type { Dict } from '../i18n';
import { Button } from '../shared/ui/button';
import { player, usePlayerState } from '../shared/audioPlayer';
import { voiceApi, type ModelSpeaker } from '../library/api';
import { HEADER_LIMIT_MS, streamCandidates } from './exchange';
import { Field, Select } from './Field';
import { PromptBox, MIN_PROMPT, saveQwenVoice } from './QwenForm';
import { ResultView } from './ResultView';
import { EngineLoading, UnsupportedNotice, candidateProgress } from './Notices';
import {
  QWEN_LANGUAGES,
  featureEngines,
  fineTuningBody,
  fineTuningPresets,
  modelsLacking,
  modelsOffering,
  startingLabel,
} from './rules';
import { useDesignSession } from './useDesignSession';
import type { Manifest } from '../bridge/types';

const OWNER = 'fine-tuning-speaker';

/**
 * The model fine-tuning works with: the first key whose model does not turn it
 * off, else the first key. The operating system's voices ("system") are no
 * model and never chosen.
 */
export function currentFineTuningModel(engines: Record<string, string>, manifest: Manifest | null): string | null {
  const keys = Object.keys(engines).filter((k) => k !== 'system');
  return keys.find((k) => manifest?.models?.[k]?.features?.fine_tuning !== false) ?? keys[0] ?? null;
}

export function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => w[0]!.toUpperCase())
    .slice(0, 2)
    .join('');
}

export function FineTuning({
  t,
  ui,
  engines,
  manifest,
}: {
  t: Dict;
  ui: string;
  engines: Record<string, string>;
  manifest: Manifest | null;
}) {
  const [label, setLabel] = useState(startingLabel(QWEN_LANGUAGES, ui));
  const [prompt, setPrompt] = useState('');
  const [example, setExample] = useState('');
  const [speakers, setSpeakers] = useState<ModelSpeaker[]>([]);
  const [speaker, setSpeaker] = useState<ModelSpeaker | null>(null);
  const session = useDesignSession(t, 'fine-tuning', 'fine-tuning');
  const { s } = session;
  const ps = usePlayerState();
  const samplePlaying = ps.owner === OWNER && ps.playing;
  // The example list follows the interface language, so a new one starts it afresh.
  useEffect(() => {
    setLabel(startingLabel(QWEN_LANGUAGES, ui));
    setExample('');
  }, [ui]);

  const supported = featureEngines(engines, manifest, 'fine_tuning').length > 0;
  const model = currentFineTuningModel(engines, manifest);
  useEffect(() => {
    if (!model || Object.keys(engines).length === 0) return;
    let live = true;
    voiceApi
      .GetModelSpeakers(model)
      .then((list) => {
        if (!live) return;
        const all = Array.isArray(list) ? list.filter((x) => x && typeof x.id === 'string') : [];
        setSpeakers(all);
        const uiLabel = startingLabel(QWEN_LANGUAGES, ui);
        setSpeaker(all.find((x) => x.nativeLang === uiLabel) ?? all[0] ?? null);
      })
      .catch(() => live && (setSpeakers([]), setSpeaker(null)));
    return () => {
      live = false;
    };
  }, [model, ui, engines]);

  if (!supported) {
    return (
      <UnsupportedNotice
        t={t}
        testId="fine-tuning-unsupported"
        lacking={modelsLacking(engines, manifest, 'fine_tuning', t.voiceLibrary.native)}
        feature={t.voiceDesign.tabFineTuning}
        offering={modelsOffering(manifest, 'fine_tuning')}
        engines={engines}
      />
    );
  }

  const presets = fineTuningPresets(ui);

  const generate = async () => {
    const text = prompt;
    if (text.trim() === '') return;
    if (!session.begin()) return;
    if (!(await session.loadEngine('custom', t.voiceDesign.failedLoadFtEngine))) return;
    const body = fineTuningBody(label, text, speaker?.id ?? null);
    await session.generate({ description: text, resultLang: label }, (signal, onCandidate) =>
      streamCandidates(
        '/tts/custom',
        body,
        HEADER_LIMIT_MS.qwen3,
        signal,
        { onCandidate: (c) => onCandidate(c) },
        {
          failed: t.voiceDesign.generationFailed,
          noBody: t.voiceDesign.noResponseBody,
        },
      ),
    );
  };

  const save = () => session.save(saveQwenVoice('custom', s), t.voiceDesign.savedFineTuned);

  if (s.stage === 'loading_engine') return <EngineLoading text={t.voiceDesign.loadingFineTuningEngine} />;
  if (s.stage !== 'form') {
    return (
      <ResultView
        t={t}
        s={s}
        {...candidateProgress(s.candidates.length)}
        playingAudio={session.playingAudio}
        speakerId={speaker?.id}
        onPatch={session.patch}
        onPlay={(i) => void session.play(i)}
        onRetry={session.retry}
        onSave={() => void save()}
        onCancel={session.cancel}
      />
    );
  }
  const playSample = () => {
    if (samplePlaying) return player.stopIfOwner(OWNER);
    if (!speaker?.hasPreview) return;
    if (speaker.previewUrl) player.play(speaker.previewUrl, OWNER);
    else if (speaker.previewExists) toast.info(t.common.audioUnavailable);
  };
  const speakerLine = (x: ModelSpeaker) => `${x.id}  ${x.nativeLang ?? ''}${x.dialect ? ` (${x.dialect})` : ''}`;
  return (
    <div data-testid="fine-tuning-form" className="flex flex-col gap-4">
      <Field label={t.voiceDesign.speaker}>
        <div className="flex items-center gap-2">
          <span className="inline-flex h-9 w-9 items-center justify-center rounded-full bg-accent-100 text-xs font-semibold text-accent-700">
            {speaker ? initials(speaker.id) : ''}
          </span>
          <Select
            testId="fine-tuning-speaker"
            value={speaker?.id ?? ''}
            onChange={(id) => (player.stopIfOwner(OWNER), setSpeaker(speakers.find((x) => x.id === id) ?? null))}
            options={
              speakers.length
                ? speakers.map((x) => ({ value: x.id, label: speakerLine(x) }))
                : [{ value: '', label: t.voiceDesign.noSpeaker }]
            }
          />
          <Button variant="secondary" onClick={playSample} aria-label={t.voiceDesign.playSample}>
            {samplePlaying ? <Square size={12} /> : <Play size={14} />} {t.voiceDesign.playSample}
          </Button>
        </div>
        <span className="text-xs text-zinc-500">{speaker?.description ?? t.voiceDesign.noSpeaker}</span>
      </Field>
      <PromptBox
        t={t}
        prompt={prompt}
        setPrompt={setPrompt}
        example={example}
        setExample={setExample}
        presets={presets}
        placeholder={t.voiceDesign.fineTuningPlaceholder('Softer, slightly higher pitch, and a more relaxed pace.')}
      />
      <Field label={t.voiceDesign.voiceLanguage}>
        <Select
          testId="fine-tuning-language"
          value={label}
          onChange={setLabel}
          options={QWEN_LANGUAGES.map((x) => ({ value: x.label, label: x.own }))}
        />
      </Field>
      <Button
        data-testid="design-generate"
        disabled={prompt.trim().length < MIN_PROMPT}
        onClick={() => void generate()}
      >
        {t.voiceDesign.generateBtn}
      </Button>
    </div>
  );
}
