// The selected voice: cover with its sample, name, language, gender, engine,
// tags and description, and the buttons to switch or tune it.
import { useEffect } from 'react';
import { HelpCircle, Loader2, Pause, Play } from 'lucide-react';
import type { Dict } from '../i18n';
import { engineLabel, genderOf, isGenderTag, tagLabel } from './voiceDisplay';
import { Button } from '../shared/ui/button';
import { CoverImage } from './CoverImage';
import { useVoicePreview } from './usePreview';
import { useVoiceDetail } from './useVoiceDetail';
import { languageName } from '../i18n/languages';

const OWNER = 'voice-card';

export function VoiceCard({
  t,
  voiceKey,
  cellVisible,
  onSwitch,
  onOptions,
  language,
  active = true,
}: {
  t: Dict;
  voiceKey: string;
  cellVisible: boolean;
  onSwitch: () => void;
  onOptions: () => void;
  language: string;
  active?: boolean;
}) {
  const detail = useVoiceDetail(voiceKey);
  const preview = useVoicePreview(OWNER, active);
  const { stop } = preview;
  // Another voice on the card silences the sample of the previous one.
  useEffect(() => stop, [voiceKey, stop]);
  const switchBtn = (
    <Button variant="secondary" onClick={onSwitch} data-testid="voice-switch">
      {t.voicePanel.switchVoice}
    </Button>
  );
  if (detail.state === 'none' || detail.state === 'missing') {
    return (
      <div data-testid="voice-card" className="flex flex-col items-center gap-3 py-4 text-sm text-zinc-500">
        {detail.state === 'missing' ? <HelpCircle size={40} className="text-zinc-300" /> : null}
        <span>{detail.state === 'missing' ? t.voicePanel.voiceNotFound : t.voicePanel.noVoiceAssigned}</span>
        {switchBtn}
      </div>
    );
  }
  if (detail.state === 'loading') {
    return <div className="py-4 text-center text-sm text-zinc-500">{t.common.loading}</div>;
  }
  const v = detail.voice;
  const gender = genderOf(v.tags);
  const playing = preview.playingKey === v.key;
  const other = (v.tags ?? []).filter((tag) => !isGenderTag(tag));
  return (
    <div data-testid="voice-card" data-voice-key={v.key} className="flex flex-col gap-2">
      <div className="flex items-center gap-3">
        <button type="button" className="relative" onClick={onSwitch} aria-label={t.voicePanel.switchVoice}>
          <CoverImage cover={v.cover} size={56} />
        </button>
        <button
          type="button"
          aria-label={t.voicePanel.playSample}
          data-testid="voice-card-play"
          onClick={() => void preview.toggle(v)}
          className="inline-flex h-8 w-8 items-center justify-center rounded-full bg-accent-600 text-white"
        >
          {preview.generatingKey === v.key ? (
            <Loader2 size={14} className="animate-spin" />
          ) : playing ? (
            <Pause size={14} />
          ) : (
            <Play size={14} />
          )}
        </button>
        <div className="min-w-0">
          <div className="truncate font-medium" data-testid="voice-card-name">
            {v.name || v.key}
          </div>
          <div className="text-xs text-zinc-500">
            {languageName(v.lang, language)}
            {gender ? ` · ${tagLabel(gender, t)}` : ''}
          </div>
          <div className="text-xs text-zinc-500">{engineLabel(v.engine, t)}</div>
        </div>
      </div>
      {other.length > 0 ? (
        <div className="flex flex-wrap gap-1">
          {other.map((tag) => (
            <span
              key={tag}
              className="rounded bg-zinc-100 px-1.5 text-[11px] text-zinc-600 dark:bg-zinc-800 dark:text-zinc-300"
            >
              {tagLabel(tag, t)}
            </span>
          ))}
        </div>
      ) : null}
      {v.prompt ? <p className="text-xs text-zinc-500">{v.prompt}</p> : null}
      {v.type === 'native' || v.engine === 'system' ? (
        <p className="text-xs text-amber-600">{t.voicePanel.nativeQualityWarning}</p>
      ) : null}
      {cellVisible ? (
        // Side by side while both labels fit, one under the other when not.
        <div className="flex flex-wrap gap-2 [&>*]:flex-1">
          {switchBtn}
          <Button variant="secondary" onClick={onOptions} data-testid="voice-options">
            {t.voicePanel.voiceOptions}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
