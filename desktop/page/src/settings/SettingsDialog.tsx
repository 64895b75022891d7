// The settings dialog (General, Shortcuts, About); every control saves at once.
import { useEffect, useRef, useState } from 'react';
import { Check, Loader2, RotateCcw } from 'lucide-react';
import { toast } from 'sonner';
import type { Dict } from '../i18n';
import { SUPPORT_EMAIL } from '../i18n';
import { UI_LANGUAGES } from '../i18n/languages';
import { api } from '../bridge/appApi';
import { openURL } from '../bridge/window';
import { closeSettings, useController, type SettingsSection } from '../shared/controller';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { Modal } from '../shared/ui/dialog';
import { DEFAULT_HOTKEYS } from './hotkeys';
import { useSettings } from './settings';
import {
  comboLabel,
  comboOf,
  conflictOf,
  conflictText,
  downloadPage,
  shownAudioFormat,
  websiteAddress,
} from './settingsRules';

const HOTKEY_IDS = ['playPreview', 'directDelete', 'confirmDelete'] as const;
type HotkeyId = (typeof HOTKEY_IDS)[number];

export function SettingsDialog({ t }: { t: Dict }) {
  const open = useController((s) => s.settingsDialogOpen);
  const requested = useController((s) => s.settingsSection);
  const nonce = useController((s) => s.settingsSectionNonce);
  const [section, setSection] = useState<SettingsSection>('general');
  // While a hotkey is captured, Escape belongs to the capture, not to the dialog.
  const [capturing, setCapturing] = useState<HotkeyId | null>(null);
  useEffect(() => setSection(requested), [requested, nonce]);
  const sections: [SettingsSection, string][] = [
    ['general', t.settings.general],
    ['shortcuts', t.settings.shortcuts],
    ['about', t.settings.about],
  ];
  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && closeSettings()}
      dismissable={capturing === null}
      title={t.settings.title}
      className="w-[min(42rem,calc(100vw-2rem))]"
    >
      <div data-testid="settings-dialog" className="flex min-h-[22rem] gap-4">
        <nav className="flex w-36 shrink-0 flex-col gap-1">
          {sections.map(([id, label]) => (
            <button
              key={id}
              type="button"
              data-testid={`settings-section-${id}`}
              className={cn(
                'rounded-lg px-3 py-2 text-left text-sm',
                section === id
                  ? 'bg-accent-50 font-medium text-accent-700 dark:bg-accent-900/20'
                  : 'hover:bg-zinc-100 dark:hover:bg-zinc-800',
              )}
              onClick={() => setSection(id)}
            >
              {label}
            </button>
          ))}
        </nav>
        <div className="min-w-0 flex-1 text-sm">
          {section === 'general' && <General t={t} />}
          {section === 'shortcuts' && <Shortcuts t={t} capturing={capturing} setCapturing={setCapturing} />}
          {section === 'about' && <About t={t} />}
        </div>
      </div>
    </Modal>
  );
}

// The label takes the room the control leaves and wraps between its words;
// when its longest word no longer fits beside the control, the control moves
// under the label instead of leaving the row.
function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-2 border-b border-zinc-100 py-3 dark:border-zinc-800">
      <span className="flex-1">{label}</span>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

function Switch({ on, onChange, testId }: { on: boolean; onChange: (on: boolean) => void; testId: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      data-testid={testId}
      className={cn(
        'relative h-5 w-9 rounded-full transition-colors',
        on ? 'bg-accent-600' : 'bg-zinc-300 dark:bg-zinc-600',
      )}
      onClick={() => onChange(!on)}
    >
      <span
        className={cn(
          'absolute top-0.5 h-4 w-4 rounded-full bg-white transition-all',
          on ? 'left-[1.1rem]' : 'left-0.5',
        )}
      />
    </button>
  );
}

function General({ t }: { t: Dict }) {
  const settings = useSettings((s) => s.settings);
  const update = useSettings((s) => s.updateSettings);
  const [zoom, setZoom] = useState(settings.zoom);
  useEffect(() => setZoom(settings.zoom), [settings.zoom]);
  const language = UI_LANGUAGES.some((l) => l.code === settings.language) ? settings.language : UI_LANGUAGES[0].code;
  const formats: ['wav' | 'mp3' | 'm4a', string][] = [
    ['wav', 'WAV'],
    ['mp3', 'MP3'],
    ['m4a', 'M4A/M4B'],
  ];
  const themes: [string, string][] = [
    ['light', t.settings.light],
    ['dark', t.settings.dark],
    ['system', t.settings.system],
  ];
  const saveZoom = () => zoom !== settings.zoom && void update({ zoom });
  return (
    <div>
      <Row label={t.settings.language}>
        <select
          data-testid="settings-language"
          className="rounded border border-zinc-200 bg-white p-1 dark:border-zinc-700 dark:bg-zinc-900"
          value={language}
          onChange={(e) => void update({ language: e.target.value })}
        >
          {UI_LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.native}
            </option>
          ))}
        </select>
      </Row>
      <Row label={t.settings.audioFormat}>
        <select
          data-testid="settings-audio-format"
          className="rounded border border-zinc-200 bg-white p-1 dark:border-zinc-700 dark:bg-zinc-900"
          value={shownAudioFormat(settings.audioFormat)}
          onChange={(e) => void update({ audioFormat: e.target.value })}
        >
          {formats.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
        </select>
      </Row>
      <Row label={t.settings.skipUnsupportedLang}>
        <Switch
          testId="settings-skip-unsupported"
          on={settings.skipUnsupportedLang}
          onChange={(on) => void update({ skipUnsupportedLang: on })}
        />
      </Row>
      <Row label={t.settings.theme}>
        <div className="flex shrink-0 gap-1">
          {themes.map(([v, label]) => (
            <Button
              key={v}
              variant={settings.themeMode === v ? 'primary' : 'secondary'}
              className="h-8 px-3"
              data-testid={`settings-theme-${v}`}
              onClick={() => void update({ themeMode: v })}
            >
              {label}
            </Button>
          ))}
        </div>
      </Row>
      <Row label={t.settings.zoom}>
        <span className="flex items-center gap-2">
          <input
            type="range"
            data-testid="settings-zoom"
            min={75}
            max={150}
            step={5}
            value={zoom}
            onChange={(e) => setZoom(Number(e.target.value))}
            onMouseUp={saveZoom}
            onKeyUp={saveZoom}
            onTouchEnd={saveZoom}
          />
          <span className="w-12 text-right tabular-nums">{zoom}%</span>
        </span>
      </Row>
      <Row label={t.settings.debugMode}>
        <Switch testId="settings-debug" on={settings.debugMode} onChange={(on) => void update({ debugMode: on })} />
      </Row>
    </div>
  );
}

function Shortcuts({
  t,
  capturing,
  setCapturing,
}: {
  t: Dict;
  capturing: HotkeyId | null;
  setCapturing: (id: HotkeyId | null) => void;
}) {
  const hotkeys = useSettings((s) => s.settings.hotkeys);
  const update = useSettings((s) => s.updateSettings);
  const current = (id: string) => hotkeys?.[id] || DEFAULT_HOTKEYS[id];
  const all = Object.fromEntries(HOTKEY_IDS.map((id) => [id, current(id)]));
  const labels: Record<HotkeyId, string> = {
    playPreview: t.settings.playPreview,
    directDelete: t.settings.directDelete,
    confirmDelete: t.settings.confirmDelete,
  };
  const save = (id: HotkeyId, combo: string) => void update({ hotkeys: { ...all, [id]: combo } });
  const onKey = (id: HotkeyId, e: React.KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') return setCapturing(null);
    const combo = comboOf(e);
    if (!combo) return;
    const other = conflictOf(id, combo, all);
    if (other) {
      toast.error(conflictText(combo, labels[other as HotkeyId]));
      return;
    }
    save(id, combo);
    setCapturing(null);
  };
  return (
    <div>
      <p className="mb-2 text-xs text-zinc-500">{t.settings.shortcutsHint}</p>
      {HOTKEY_IDS.map((id) => (
        <Row key={id} label={labels[id]}>
          <span className="flex items-center gap-2">
            {capturing === id ? (
              <CaptureBox
                text={t.settings.pressKeyCombo}
                onKey={(e) => onKey(id, e)}
                onBlur={() => setCapturing(null)}
              />
            ) : (
              <kbd
                data-testid={`hotkey-${id}`}
                className="rounded border border-zinc-200 px-2 py-0.5 text-xs dark:border-zinc-700"
              >
                {comboLabel(current(id), t.settings.keys)}
              </kbd>
            )}
            {current(id) !== DEFAULT_HOTKEYS[id] && (
              <button
                type="button"
                title={t.settings.resetToDefault}
                aria-label={t.settings.resetToDefault}
                data-testid={`hotkey-reset-${id}`}
                onClick={() => save(id, DEFAULT_HOTKEYS[id])}
              >
                <RotateCcw size={14} />
              </button>
            )}
            <Button
              variant="secondary"
              className="h-7 px-2"
              data-testid={`hotkey-edit-${id}`}
              onClick={() => setCapturing(id)}
            >
              {t.common.edit}
            </Button>
          </span>
        </Row>
      ))}
    </div>
  );
}

function CaptureBox({
  text,
  onKey,
  onBlur,
}: {
  text: string;
  onKey: (e: React.KeyboardEvent) => void;
  onBlur: () => void;
}) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return (
    <span
      ref={ref}
      tabIndex={0}
      data-testid="hotkey-capture"
      className="rounded border border-accent-500 px-2 py-0.5 text-xs text-accent-700 outline-none"
      onKeyDown={onKey}
      onBlur={onBlur}
    >
      {text}
    </span>
  );
}

type CheckState = 'idle' | 'checking' | 'latest' | 'available' | 'error';

function About({ t }: { t: Dict }) {
  const language = useSettings((s) => s.settings.language);
  const [version, setVersion] = useState('...');
  const [state, setState] = useState<CheckState>('idle');
  const [found, setFound] = useState('');
  useEffect(() => {
    let live = true;
    api
      .GetAppVersion()
      .then((v) => live && setVersion(v || 'unknown'))
      .catch(() => live && setVersion('unknown'));
    return () => {
      live = false;
    };
  }, []);
  const check = async () => {
    setState('checking');
    try {
      const r = await api.CheckForUpdates();
      if (r?.status === 'available') {
        setFound(r.newVersion ?? '');
        setState('available');
      } else setState(r?.status === 'latest' ? 'latest' : 'error');
    } catch {
      setState('error');
    }
  };
  const back = (
    <button
      type="button"
      title={t.settings.checkForUpdates}
      aria-label={t.settings.checkForUpdates}
      onClick={() => setState('idle')}
    >
      <RotateCcw size={14} />
    </button>
  );
  const site = websiteAddress(language || 'en');
  return (
    <div data-testid="settings-about" className="flex flex-col gap-3">
      <div className="flex items-center gap-3">
        <img src="/icon.svg" alt="" width={40} height={40} />
        <div>
          <div className="font-semibold">Pellumi AI</div>
          <div data-testid="about-version" className="text-xs text-zinc-500">
            Version {version}
          </div>
        </div>
      </div>
      <Row label={t.settings.updates}>
        <span data-testid="update-state" data-state={state} className="flex items-center gap-2">
          {state === 'idle' && (
            <Button variant="secondary" className="h-8" data-testid="check-updates" onClick={() => void check()}>
              {t.settings.checkForUpdates}
            </Button>
          )}
          {state === 'checking' && (
            <>
              <Loader2 size={14} className="animate-spin" /> {t.settings.checkingUpdates}
            </>
          )}
          {state === 'latest' && (
            <>
              <Check size={14} /> {t.settings.latestVersion} {back}
            </>
          )}
          {state === 'available' && (
            <>
              {t.settings.versionAvailable(found)}
              <a
                href={downloadPage(language || 'en')}
                className="text-accent-600 underline"
                onClick={(e) => {
                  e.preventDefault();
                  openURL(downloadPage(language || 'en'));
                }}
              >
                {t.settings.download}
              </a>
              {back}
            </>
          )}
          {state === 'error' && (
            <>
              {t.settings.updateFailed} {back}
            </>
          )}
        </span>
      </Row>
      <Row label={t.settings.support}>
        <a
          href={`mailto:${SUPPORT_EMAIL}`}
          className="text-accent-600 underline"
          onClick={(e) => {
            e.preventDefault();
            openURL(`mailto:${SUPPORT_EMAIL}`);
          }}
        >
          {SUPPORT_EMAIL}
        </a>
      </Row>
      <Row label={t.settings.website}>
        <a
          href={site}
          className="text-accent-600 underline"
          onClick={(e) => {
            e.preventDefault();
            openURL(site);
          }}
        >
          {site}
        </a>
      </Row>
    </div>
  );
}
