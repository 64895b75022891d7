// Speed, pitch and volume of a voice; saving passes only the changed values.
import { useEffect, useState } from 'react';
import type { Dict } from '../i18n';
import type { NormalParams } from './voiceParams';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';

type Factor = 'speed' | 'pitch' | 'volume';
export const RANGES: Record<Factor, { min: number; max: number; step: number }> = {
  speed: { min: 0.5, max: 2, step: 0.1 },
  pitch: { min: 0.5, max: 2, step: 0.1 },
  volume: { min: 0, max: 2, step: 0.1 },
};

export function clampFactor(f: Factor, v: number): number {
  const r = RANGES[f];
  if (!Number.isFinite(v)) return 1;
  return Math.min(r.max, Math.max(r.min, Math.round(v * 10) / 10));
}

/** The values that differ from those at opening. */
export function changedFactors(
  start: Record<Factor, number>,
  now: Record<Factor, number>,
): Partial<Record<Factor, number>> {
  const out: Partial<Record<Factor, number>> = {};
  for (const f of ['speed', 'pitch', 'volume'] as Factor[]) if (now[f] !== start[f]) out[f] = now[f];
  return out;
}

export function VoiceOptionsDialog({
  t,
  open,
  params,
  onClose,
  onUpdate,
}: {
  t: Dict;
  open: boolean;
  params: NormalParams;
  onClose: () => void;
  onUpdate: (patch: Partial<Record<Factor, number>>) => void;
}) {
  const norm = (v: number) => (v > 0 ? v : 1);
  const [start, setStart] = useState({ speed: 1, pitch: 1, volume: 1 });
  const [vals, setVals] = useState(start);
  useEffect(() => {
    if (!open) return;
    const s = { speed: norm(params.speed), pitch: norm(params.pitch), volume: norm(params.volume) };
    setStart(s);
    setVals(s);
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps
  const dirty = vals.speed !== 1 || vals.pitch !== 1 || vals.volume !== 1;
  const row = (f: Factor, label: string) => (
    <div key={f} className="flex items-center gap-3">
      <span className="w-16 text-sm">{label}</span>
      <input
        type="range"
        aria-label={label}
        className="flex-1"
        min={RANGES[f].min}
        max={RANGES[f].max}
        step={RANGES[f].step}
        value={vals[f]}
        onChange={(e) => setVals((v) => ({ ...v, [f]: clampFactor(f, Number(e.target.value)) }))}
      />
      <input
        type="number"
        data-testid={`voice-option-${f}`}
        className="w-16 rounded border border-zinc-200 px-1 text-right text-sm dark:border-zinc-700 dark:bg-zinc-900"
        min={RANGES[f].min}
        max={RANGES[f].max}
        step={RANGES[f].step}
        value={vals[f].toFixed(1)}
        onChange={(e) => setVals((v) => ({ ...v, [f]: clampFactor(f, Number(e.target.value)) }))}
      />
    </div>
  );
  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && onClose()}
      title={t.voiceOptions.title}
      testId="voice-options-dialog"
      footer={
        <>
          {dirty ? (
            <Button variant="ghost" onClick={() => setVals({ speed: 1, pitch: 1, volume: 1 })}>
              {t.voiceOptions.resetToDefault}
            </Button>
          ) : null}
          <Button
            onClick={() => {
              const patch = changedFactors(start, vals);
              if (Object.keys(patch).length > 0) onUpdate(patch);
              onClose();
            }}
          >
            {t.voiceOptions.saveOptions}
          </Button>
        </>
      }
    >
      <div className="mt-4 flex flex-col gap-3">
        {row('speed', t.voiceOptions.speed)}
        {row('pitch', t.voiceOptions.pitch)}
        {row('volume', t.voiceOptions.volume)}
      </div>
    </Modal>
  );
}
