// The design page: voice design (the Qwen3 or Ostrel form, by the chosen
// design engine) and fine-tuning, both kept mounted while the other shows.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ChevronDown, Check } from 'lucide-react';
import { toast } from 'sonner';
import { cn } from '../shared/ui/cn';
import { Tip } from '../shared/ui/tooltip';
import { openModelManager, useController } from '../shared/controller';
import { currentManifest, ensureManifest } from '../models/manifest';
import { availableHere } from '../models/catalogue';
import { useSettings } from '../settings/settings';
import type { ScreenProps } from '../shared/screenProps';
import { FineTuning } from './FineTuning';
import { OstrelForm } from './OstrelForm';
import { QwenForm } from './QwenForm';
import { UnsupportedNotice } from './Notices';
import { chooseDesignEngine, familyLabel, featureEngines, modelsLacking, modelsOffering } from './rules';
import type { Manifest } from '../bridge/types';

// The chosen design engine lives for the page's life.
let remembered: string | null = null;

export function DesignScreen({ t }: ScreenProps) {
  const ui = useSettings((s) => s.settings.language) || 'en';
  const engines = useController((s) => s.engines);
  const activeModelId = useController((s) => s.activeModelId);
  const [manifest, setManifest] = useState<Manifest | null>(currentManifest());
  const [tab, setTab] = useState<'design' | 'fine-tuning'>('design');
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const tabRef = useRef<HTMLButtonElement>(null);
  // The engine menu lies over the form: Escape or a press anywhere else closes
  // it (the tab that opened it toggles it itself).
  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setMenuOpen(false);
    };
    const onPress = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (target && (menuRef.current?.contains(target) || tabRef.current?.contains(target))) return;
      setMenuOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPress);
    };
  }, [menuOpen]);
  const [busy, setBusy] = useState(false);
  const [chosen, setChosen] = useState<string | null>(remembered);
  useEffect(() => {
    if (Object.keys(engines).length === 0) return;
    void ensureManifest().then(setManifest);
  }, [engines, ui]);

  const designEngines = useMemo(() => featureEngines(engines, manifest, 'design'), [engines, manifest]);
  const engine = chooseDesignEngine(designEngines, chosen, manifest, ui);
  useEffect(() => {
    remembered = engine;
  }, [engine]);
  const offering = modelsOffering(manifest, 'design');
  const onBusy = useCallback((b: boolean) => setBusy(b), []);

  const choose = (id: string) => {
    setMenuOpen(false);
    const label = manifest?.models?.[id]?.label ?? id;
    if (!availableHere(id, engines)) {
      toast.info(t.common.modelNotAvailableHere(label));
      return;
    }
    if (!designEngines.includes(id)) {
      toast.info(t.voiceDesign.engineNotRunning(label), {
        action: { label: t.voiceDesign.enableModel, onClick: () => openModelManager() },
      });
      return;
    }
    if (busy) {
      toast.info(t.generation.locked(t.generation.channelLabel.design));
      return;
    }
    setChosen(id);
  };

  const designTab = () => {
    const activeDesign = tab === 'design';
    if (offering.length >= 2) {
      return (
        <Tip content={t.voiceDesign.switchEngineHint} side="bottom">
          <button
            ref={tabRef}
            type="button"
            data-testid="design-tab"
            onClick={() => (activeDesign ? setMenuOpen((o) => !o) : setTab('design'))}
            className={tabClass(activeDesign)}
          >
            {t.voiceDesign.tabDesign} <ChevronDown size={14} className="inline" />
          </button>
        </Tip>
      );
    }
    return (
      <button
        type="button"
        data-testid="design-tab"
        onClick={() => setTab('design')}
        className={tabClass(activeDesign)}
      >
        {engine ? `${familyLabel(engine)} ${t.voiceDesign.tabDesign}` : t.voiceDesign.tabDesign}
      </button>
    );
  };

  const body = () => {
    if (!engine) {
      const lacking = modelsLacking(engines, manifest, 'design', t.voiceLibrary.native) || activeModelId || 'Unknown';
      return (
        <UnsupportedNotice
          t={t}
          testId="design-unsupported"
          lacking={lacking}
          feature={t.voiceDesign.tabDesign}
          offering={offering}
          engines={engines}
        />
      );
    }
    if (engine.startsWith('qwen3-tts')) return <QwenForm key={engine} t={t} ui={ui} onBusy={onBusy} />;
    if (engine.startsWith('ostrel')) return <OstrelForm key={engine} t={t} ui={ui} onBusy={onBusy} />;
    return null;
  };

  return (
    <div data-testid="design-screen" className="flex h-full flex-col gap-4 overflow-y-auto p-6">
      <header>
        <h1 className="text-lg font-semibold">{t.voiceDesign.title}</h1>
        <p className="text-sm text-zinc-500">{t.voiceDesign.subtitle}</p>
      </header>
      <div className="relative flex gap-2">
        {designTab()}
        <button
          type="button"
          data-testid="fine-tuning-tab"
          onClick={() => setTab('fine-tuning')}
          className={tabClass(tab === 'fine-tuning')}
        >
          {t.voiceDesign.tabFineTuning}
        </button>
        {menuOpen ? (
          <div
            ref={menuRef}
            data-testid="design-engine-menu"
            className="absolute top-10 left-0 z-20 flex min-w-56 flex-col rounded-lg border border-zinc-200 bg-white p-1 shadow-lg dark:border-zinc-700 dark:bg-zinc-900"
          >
            {offering.map((m) => (
              <button
                key={m.id}
                type="button"
                onClick={() => choose(m.id)}
                className="flex items-center justify-between rounded px-2 py-1.5 text-left text-sm hover:bg-zinc-100 dark:hover:bg-zinc-800"
              >
                <span>
                  {familyLabel(m.id)} {t.voiceDesign.tabDesign}
                  {availableHere(m.id, engines) ? null : (
                    <span className="block text-xs text-zinc-500">{t.common.notAvailableHere}</span>
                  )}
                </span>
                {m.id === engine ? <Check size={14} /> : null}
              </button>
            ))}
          </div>
        ) : null}
      </div>
      <div hidden={tab !== 'design'}>{body()}</div>
      <div hidden={tab !== 'fine-tuning'}>
        <FineTuning t={t} ui={ui} engines={engines} manifest={manifest} />
      </div>
    </div>
  );
}

function tabClass(active: boolean): string {
  return cn(
    'rounded-lg px-3 py-1.5 text-sm',
    active
      ? 'bg-accent-600 text-white'
      : 'bg-zinc-100 text-zinc-700 hover:bg-zinc-200 dark:bg-zinc-800 dark:text-zinc-200',
  );
}
