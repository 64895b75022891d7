// The Qwen3 design form: a description in words, three candidates out.
import { useEffect, useState } from 'react';
import { Shuffle } from 'lucide-react';
import type { Dict } from '../i18n';
import { Button } from '../shared/ui/button';
import { voiceApi } from '../library/api';
import { HEADER_LIMIT_MS, streamCandidates, type Candidate } from './exchange';
import { Field, Select } from './Field';
import { ResultView } from './ResultView';
import { EngineLoading, candidateProgress } from './Notices';
import { DESIGN_EXAMPLES } from './examples';
import { QWEN_LANGUAGES, examplesFor, qwenDesignBody, qwenStoredLanguage, startingLabel } from './rules';
import { useDesignSession, type SessionState } from './useDesignSession';

export const MIN_PROMPT = 10;

/** Keeps a Qwen3 candidate as a designed ("design") or fine-tuned ("custom") voice. */
export function saveQwenVoice(kind: 'design' | 'custom', s: SessionState) {
  return (c: Candidate, name: string, cover: string) =>
    voiceApi.SaveDesignedVoice(
      kind,
      c.tmpId,
      name,
      qwenStoredLanguage(s.resultLang),
      s.resultLang,
      s.description,
      cover,
      'qwen3',
      [],
    );
}

export function QwenForm({ t, ui, onBusy }: { t: Dict; ui: string; onBusy: (busy: boolean) => void }) {
  const [label, setLabel] = useState(startingLabel(QWEN_LANGUAGES, ui));
  const [prompt, setPrompt] = useState('');
  const [example, setExample] = useState('');
  useEffect(() => setLabel(startingLabel(QWEN_LANGUAGES, ui)), [ui]);
  const session = useDesignSession(t, 'design-qwen3', 'design');
  const { s } = session;
  useEffect(() => onBusy(s.stage === 'generating' || s.stage === 'loading_engine'), [s.stage, onBusy]);
  const ex = examplesFor(DESIGN_EXAMPLES, label);

  const generate = async () => {
    const text = prompt;
    if (text.trim() === '') return;
    if (!session.begin()) return;
    if (!(await session.loadEngine('design', t.voiceDesign.failedLoadEngine))) return;
    const lang = label;
    await session.generateTracked({ description: text, resultLang: lang }, (signal, onCandidate) =>
      streamCandidates(
        '/tts/design',
        qwenDesignBody(lang, text),
        HEADER_LIMIT_MS.qwen3,
        signal,
        { onCandidate: (c) => onCandidate(c) },
        { failed: t.voiceDesign.generationFailed, noBody: t.voiceDesign.noResponseBody },
      ),
    );
  };

  const save = () => session.save(saveQwenVoice('design', s), t.voiceDesign.savedDesigned);

  if (s.stage === 'loading_engine') return <EngineLoading text={t.voiceDesign.loadingDesignEngine} />;
  if (s.stage !== 'form') {
    return (
      <ResultView
        t={t}
        s={s}
        {...candidateProgress(s.candidates.length)}
        playingAudio={session.playingAudio}
        onPatch={session.patch}
        onPlay={(i) => void session.play(i)}
        onRetry={session.retry}
        onSave={() => void save()}
        onCancel={session.cancel}
      />
    );
  }
  return (
    <div data-testid="design-qwen-form" className="flex flex-col gap-4">
      <div className="flex items-center gap-2 text-sm">
        <span className="font-medium">{t.voiceDesign.designEngine}</span>
        <span className="rounded bg-accent-50 px-2 py-0.5 text-xs text-accent-700">Qwen3</span>
      </div>
      <PromptBox
        t={t}
        prompt={prompt}
        setPrompt={setPrompt}
        example={example}
        setExample={setExample}
        presets={ex.presets}
        placeholder={t.voiceDesign.designPlaceholder(
          'A warm, calm female voice with a clear American accent, speaking naturally and gently.',
        )}
      />
      <Field label={t.voiceDesign.voiceLanguage}>
        <Select
          testId="design-language"
          value={label}
          onChange={(v) => (setLabel(v), setExample(''))}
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

/** "Describe the voice": the example list, the random button and the prompt field. */
export function PromptBox({
  t,
  prompt,
  setPrompt,
  example,
  setExample,
  presets,
  placeholder,
}: {
  t: Dict;
  prompt: string;
  setPrompt: (s: string) => void;
  example: string;
  setExample: (s: string) => void;
  presets: { label: string; prompt: string }[];
  placeholder: string;
}) {
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2 text-sm">
        <span className="font-medium">{t.voiceDesign.describeVoice}</span>
        <select
          data-testid="design-example"
          value={example}
          onChange={(e) => {
            const p = presets.find((x) => x.label === e.target.value);
            setExample(e.target.value);
            setPrompt(p ? p.prompt : '');
          }}
          className="h-8 rounded-md border border-zinc-200 bg-white px-2 text-xs dark:border-zinc-700 dark:bg-zinc-900"
        >
          <option value="">{t.voiceDesign.showExamplePrompt}</option>
          {presets.map((p) => (
            <option key={p.label} value={p.label}>
              {p.label}
            </option>
          ))}
        </select>
        <button
          type="button"
          title={t.voiceDesign.randomPrompt}
          aria-label={t.voiceDesign.randomPrompt}
          onClick={() => {
            const p = presets[Math.floor(Math.random() * presets.length)];
            if (!p) return;
            setExample(p.label);
            setPrompt(p.prompt);
          }}
          className="inline-flex h-8 w-8 items-center justify-center rounded-md hover:bg-zinc-100 dark:hover:bg-zinc-800"
        >
          <Shuffle size={14} />
        </button>
      </div>
      <textarea
        data-testid="design-prompt"
        rows={3}
        value={prompt}
        placeholder={placeholder}
        onChange={(e) => setPrompt(e.target.value)}
        className="rounded-lg border border-zinc-200 p-2 text-sm dark:border-zinc-700 dark:bg-zinc-900"
      />
    </div>
  );
}
