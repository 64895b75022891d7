// The Ostrel design form: voice attributes in, three candidates out.
import { useEffect, useState } from 'react';
import type { Dict } from '../i18n';
import { Button } from '../shared/ui/button';
import { voiceApi } from '../library/api';
import { HEADER_LIMIT_MS, streamCandidates } from './exchange';
import { Field, Select } from './Field';
import { ResultView } from './ResultView';
import {
  ACCENTS,
  AGES,
  DEFAULT_ATTRIBUTES,
  DIALECTS,
  OSTREL_LANGUAGES,
  PITCHES,
  attributeLabel,
  offersAccent,
  offersDialect,
  ostrelCode,
  ostrelInstruction,
  ostrelSpeechText,
  ostrelSummary,
  ostrelTags,
  startingLabel,
  type OstrelAttributes,
} from './rules';
import { useDesignSession } from './useDesignSession';

export function OstrelForm({ t, ui, onBusy }: { t: Dict; ui: string; onBusy: (busy: boolean) => void }) {
  const [a, setA] = useState<OstrelAttributes>({
    language: startingLabel(OSTREL_LANGUAGES, ui),
    ...DEFAULT_ATTRIBUTES,
  });
  useEffect(() => setA((old) => ({ ...old, language: startingLabel(OSTREL_LANGUAGES, ui) })), [ui]);
  const session = useDesignSession(t, 'design-ostrel', 'design');
  const { s } = session;
  const [progress, setProgress] = useState(0);
  useEffect(() => onBusy(s.stage === 'generating'), [s.stage, onBusy]);

  const set = <K extends keyof OstrelAttributes>(k: K, v: OstrelAttributes[K]) => setA((old) => ({ ...old, [k]: v }));
  const opts = (values: readonly string[]) => values.map((v) => ({ value: v, label: attributeLabel(v, t) }));

  const generate = async () => {
    if (!session.begin()) return;
    const attrs = a;
    setProgress(0);
    await session.generateTracked(
      { description: ostrelSummary(attrs, t), resultLang: attrs.language },
      (signal, onCandidate) =>
        streamCandidates(
          '/tts/design',
          {
            engine: 'ostrel',
            text: ostrelSpeechText(attrs.language),
            instruct: ostrelInstruction(attrs),
            language: ostrelCode(attrs.language),
            seed: Math.floor(Math.random() * 2 ** 31),
            count: 3,
          },
          HEADER_LIMIT_MS.ostrel,
          signal,
          {
            onCandidate: (c, index) => {
              onCandidate(c);
              setProgress(((index + 1) / 3) * 100);
            },
            onProgress: (index, p) => setProgress(((index + p / 100) / 3) * 100),
          },
          { failed: t.voiceDesign.generationFailed, noBody: t.voiceDesign.noResponseBody },
        ),
    );
  };

  const save = () =>
    session.save(
      (c, name, cover) =>
        voiceApi.SaveDesignedVoice(
          'design',
          c.tmpId,
          name,
          ostrelCode(a.language),
          a.language,
          '',
          cover,
          'ostrel',
          ostrelTags(a),
        ),
      t.voiceDesign.savedDesigned,
    );

  if (s.stage !== 'form') {
    return (
      <ResultView
        t={t}
        s={s}
        progress={progress}
        progressText={`${Math.round(progress)}%`}
        playingAudio={session.playingAudio}
        onPatch={session.patch}
        onPlay={(i) => void session.play(i)}
        onRetry={session.retry}
        onSave={() => void save()}
        onCancel={session.cancel}
      />
    );
  }
  const l = t.voiceDesign.lumra;
  return (
    <div data-testid="design-ostrel-form" className="flex flex-col gap-4">
      <div className="flex items-center gap-2 text-sm">
        <span className="font-medium">{t.voiceDesign.designEngine}</span>
        <span className="rounded bg-accent-50 px-2 py-0.5 text-xs text-accent-700">Ostrel</span>
      </div>
      <div className="grid grid-cols-2 gap-4">
        <Field label={l.language}>
          <Select
            testId="ostrel-language"
            value={a.language}
            onChange={(v) => set('language', v)}
            options={OSTREL_LANGUAGES.map((x) => ({ value: x.label, label: x.own }))}
          />
        </Field>
        {offersAccent(a.language) ? (
          <Field label={l.englishAccent}>
            <Select
              testId="ostrel-accent"
              value={a.accent}
              onChange={(v) => set('accent', v)}
              options={opts(ACCENTS)}
            />
          </Field>
        ) : offersDialect(a.language) ? (
          <Field label={l.dialect}>
            <Select
              testId="ostrel-dialect"
              value={a.dialect}
              onChange={(v) => set('dialect', v)}
              options={opts(DIALECTS)}
            />
          </Field>
        ) : (
          <div />
        )}
        <Field label={l.gender}>
          <Select
            testId="ostrel-gender"
            value={a.gender}
            onChange={(v) => set('gender', v as OstrelAttributes['gender'])}
            options={opts(['male', 'female'])}
          />
        </Field>
        <Field label={l.age}>
          <Select testId="ostrel-age" value={a.age} onChange={(v) => set('age', v)} options={opts(AGES)} />
        </Field>
        <Field label={l.style}>
          <Select
            testId="ostrel-style"
            value={a.style}
            onChange={(v) => set('style', v as OstrelAttributes['style'])}
            options={opts(['normal', 'whisper'])}
          />
        </Field>
        <Field label={l.pitch}>
          <Select testId="ostrel-pitch" value={a.pitch} onChange={(v) => set('pitch', v)} options={opts(PITCHES)} />
        </Field>
      </div>
      <Button data-testid="design-generate" onClick={() => void generate()}>
        {t.voiceDesign.generateBtn}
      </Button>
    </div>
  );
}
