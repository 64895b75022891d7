// Notices shared by the design and fine-tuning forms: the feature that no
// running engine offers, and the engine that is still loading.
import { Loader2 } from 'lucide-react';
import type { Dict } from '../i18n';
import type { EngineMap } from '../bridge/types';
import { OfferedModels } from '../models/OfferedModels';

/** "does not support" with the models that would, and a way to enable one that can run here. */
export function UnsupportedNotice({
  t,
  testId,
  lacking,
  feature,
  offering,
  engines,
}: {
  t: Dict;
  testId: string;
  /** The running models' names, for the sentence. */
  lacking: string;
  /** The feature's tab title. */
  feature: string;
  offering: { id: string; label: string }[];
  engines: EngineMap;
}) {
  return (
    <div data-testid={testId} className="flex flex-col items-start gap-2 py-8 text-sm">
      <p>{t.voiceDesign.unsupported(lacking, feature)}</p>
      <OfferedModels
        t={t}
        title={t.voiceDesign.supportedModelsTitle(feature)}
        models={offering}
        engines={engines}
        enableText={t.voiceDesign.enableModel}
      />
    </div>
  );
}

export function EngineLoading({ text }: { text: string }) {
  return (
    <div data-testid="design-loading-engine" className="flex items-center gap-2 py-12 text-sm text-zinc-500">
      <Loader2 size={16} className="animate-spin" /> {text}
    </div>
  );
}

/** The bar of a run that yields three candidates, by the number already in. */
export function candidateProgress(received: number): { progress: number; progressText: string } {
  return { progress: Math.min(100, (received / 3) * 100), progressText: `${Math.min(3, received + 1)}/3` };
}
