// The result of a design or fine-tuning run: the name, description and cover
// of the voice to keep, the candidates to listen to, Retry and Save.
import { useCallback, useRef, useState } from 'react';
import { Check, Loader2, Play, Square, User } from 'lucide-react';
import type { Dict } from '../i18n';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { CoverPicker } from '../library/CoverPicker';
import { formatDuration } from './exchange';
import type { SessionState } from './useDesignSession';

export function ResultView({
  t,
  s,
  progress,
  progressText,
  playingAudio,
  speakerId,
  onPatch,
  onPlay,
  onRetry,
  onSave,
  onCancel,
}: {
  t: Dict;
  s: SessionState;
  /** The bar's percentage while generating, and the count or percentage shown after the text. */
  progress: number;
  progressText: string;
  playingAudio: number | null;
  speakerId?: string;
  onPatch: (p: Partial<SessionState>) => void;
  onPlay: (i: number) => void;
  onRetry: () => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const generating = s.stage === 'generating';
  const locked = generating || s.allFailed;
  const coverRef = useRef<HTMLButtonElement>(null);
  const [picker, setPicker] = useState(false);
  const closePicker = useCallback(() => setPicker(false), []);
  const cover = s.avatarType === 'upload' && s.uploadedAvatar ? s.uploadedAvatar : null;
  return (
    <div data-testid="design-result" className="flex flex-col gap-4">
      <div className="flex items-start gap-4">
        <div className="flex flex-col items-center gap-1">
          <button
            ref={coverRef}
            type="button"
            data-testid="design-cover"
            title={t.voiceDesign.clickToChangeAvatar}
            disabled={locked}
            onClick={() => setPicker((o) => !o)}
            className="h-16 w-16 overflow-hidden rounded-full bg-zinc-100 dark:bg-zinc-800"
          >
            {cover ? (
              <img src={cover} alt={t.voiceDesign.avatarAlt} className="h-full w-full object-cover" />
            ) : (
              <User size={28} className="m-auto text-zinc-400" />
            )}
          </button>
          {speakerId ? <span className="text-xs text-zinc-500">{speakerId}</span> : null}
        </div>
        <div className="flex min-w-0 flex-1 flex-col gap-2">
          <div className="flex items-center gap-2">
            <input
              data-testid="design-name"
              value={s.voiceName}
              readOnly={locked}
              placeholder={t.voiceDesign.enterVoiceName}
              onChange={(e) => onPatch({ voiceName: e.target.value })}
              className="h-9 flex-1 rounded-lg border border-zinc-200 px-2 text-sm dark:border-zinc-700 dark:bg-zinc-900"
            />
            <span className="text-xs text-zinc-500">{s.resultLang}</span>
          </div>
          <textarea
            readOnly
            value={s.description}
            placeholder={t.voiceDesign.descriptionPlaceholder}
            className="min-h-12 resize-none rounded-lg border border-zinc-200 p-2 text-xs text-zinc-600 dark:border-zinc-700 dark:bg-zinc-900"
          />
        </div>
      </div>
      {generating ? (
        <div className="flex flex-col gap-2" data-testid="design-progress">
          <div className="h-2 overflow-hidden rounded-full bg-zinc-100 dark:bg-zinc-800">
            <div className="h-full bg-accent-600 transition-all" style={{ width: `${Math.min(100, progress)}%` }} />
          </div>
          <div className="flex items-center justify-between text-sm text-zinc-500">
            <span>
              <Loader2 size={14} className="mr-1 inline animate-spin" />
              {t.voiceDesign.generatingVoice}
              {progressText}
            </span>
            <Button variant="secondary" data-testid="design-cancel" onClick={onCancel}>
              {t.common.cancel}
            </Button>
          </div>
        </div>
      ) : null}
      {s.allFailed ? (
        <div
          data-testid="design-all-failed"
          className="rounded-lg bg-red-50 p-4 text-sm text-red-700 dark:bg-red-950/40"
        >
          <p className="font-medium">{t.voiceDesign.generationFailed}</p>
          <p>{t.voiceDesign.allFailedDesc}</p>
          {s.failReason ? (
            <p data-testid="design-fail-reason" className="mt-1 text-xs break-words">
              {s.failReason}
            </p>
          ) : null}
        </div>
      ) : (
        <div className="grid grid-cols-3 gap-3">
          {s.candidates.map((c, i) => (
            <div
              key={c.tmpId}
              data-testid="design-candidate"
              data-tmp-id={c.tmpId}
              role="button"
              tabIndex={0}
              onClick={() => onPatch({ selectedAudio: i })}
              onKeyDown={(e) => e.key === 'Enter' && onPatch({ selectedAudio: i })}
              className={cn(
                'flex items-center gap-2 rounded-lg border p-3',
                s.selectedAudio === i
                  ? 'border-accent-500 ring-1 ring-accent-500'
                  : 'border-zinc-200 dark:border-zinc-700',
              )}
            >
              <button
                type="button"
                data-testid="design-candidate-play"
                aria-label={playingAudio === i ? t.common.stopPreview : t.common.playPreview}
                onClick={(e) => (e.stopPropagation(), onPlay(i))}
                className="inline-flex h-8 w-8 items-center justify-center rounded-full bg-accent-600 text-white"
              >
                {playingAudio === i ? <Square size={12} /> : <Play size={14} />}
              </button>
              <div className="flex-1">
                <div className="text-sm font-medium">Voice {'ABC'[i] ?? i + 1}</div>
                <div className="text-xs text-zinc-500">{formatDuration(c.duration)}</div>
              </div>
              {s.selectedAudio === i ? <Check size={16} className="text-accent-600" /> : null}
            </div>
          ))}
        </div>
      )}
      {!generating ? (
        <div className="flex justify-end gap-2">
          <Button variant="secondary" data-testid="design-retry" onClick={onRetry}>
            {t.common.retry}
          </Button>
          {!s.allFailed ? (
            <Button
              data-testid="design-save"
              disabled={s.voiceName.trim() === '' || s.saving}
              title={s.voiceName.trim() === '' ? t.voiceDesign.enterVoiceName : undefined}
              onClick={onSave}
            >
              {s.saving ? <Loader2 size={14} className="animate-spin" /> : null}
              {t.voiceDesign.saveVoiceBtn}
            </Button>
          ) : null}
        </div>
      ) : null}
      <CoverPicker
        t={t}
        anchor={coverRef}
        open={picker}
        onClose={closePicker}
        onPick={(url) => onPatch({ uploadedAvatar: url, avatarType: 'upload' })}
      />
    </div>
  );
}
