// Normal mode's right column: the selected cell's voice, its options, the
// project voice list and "Set as file voice".
import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import type { Dict } from '../i18n';
import { onEvent } from '../bridge/call';
import { docApi } from '../bridge/documentApi';
import { normaliseParams } from './voiceParams';
import type { Cell, FileData, Voice } from '../bridge/types';
import { setFileVoice, updateParams } from './voiceOps';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';
import { VoiceCard } from '../voices/VoiceCard';
import { VoiceOptionsDialog } from './VoiceOptionsDialog';
import { VoicePicker } from './VoicePicker';
import { useVoiceDetail } from '../voices/useVoiceDetail';
import { errorText } from '../shared/errorText';

function fail(e: unknown) {
  toast.error(errorText(e));
}

export function VoicePanel({
  t,
  language,
  cell,
  cellIndex,
  file,
  cellVisible,
  pickerRequest,
  onScrollToCell,
  active = true,
}: {
  t: Dict;
  language: string;
  cell: Cell | null;
  cellIndex: number;
  file: FileData | null;
  cellVisible: boolean;
  /** Raised from outside (the cell's avatar) to open the picker. */
  pickerRequest: number;
  onScrollToCell: (id: string) => void;
  active?: boolean;
}) {
  const [pickerOpen, setPickerOpen] = useState(false);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [askFileVoice, setAskFileVoice] = useState(false);
  const [projectKeys, setProjectKeys] = useState<Set<string>>(new Set());
  const [nonce, setNonce] = useState(0);
  const params = normaliseParams(cell?.voiceParams ?? file?.defaultVoiceParams);
  const detail = useVoiceDetail(params.voiceKey);

  useEffect(() => {
    if (pickerRequest > 0) setPickerOpen(true);
  }, [pickerRequest]);
  useEffect(() => onEvent('voices:updated', () => setNonce((n) => n + 1)), []);
  const fileName = file?.fileName ?? '';
  useEffect(() => {
    let live = true;
    docApi
      .GetProjectVoices()
      .then((list) => {
        if (!live) return;
        const keys = (list ?? []).map((v) => (typeof v === 'string' ? v : (v as Voice).key));
        setProjectKeys(new Set(keys));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [fileName, nonce]);

  if (!cell) {
    return (
      <div data-testid="voice-panel" className="p-4">
        <h2 className="text-sm font-semibold">{t.voicePanel.voice}</h2>
        <p className="mt-6 text-center text-sm text-zinc-500">
          {t.voicePanel.selectParagraph}
          <br />
          {t.voicePanel.toConfigure}
        </p>
      </div>
    );
  }

  const choose = (v: Voice) => {
    const patch = v.key !== params.voiceKey ? { voiceKey: v.key, speed: 1, pitch: 1, volume: 1 } : { voiceKey: v.key };
    updateParams(cell.id, patch).catch(fail);
  };
  const inProject = projectKeys.has(params.voiceKey);
  const toggleProject = () => {
    const key = params.voiceKey;
    const op = inProject ? docApi.RemoveProjectVoice(key) : docApi.AddProjectVoice(key);
    op.then(() =>
      setProjectKeys((s) => {
        const n = new Set(s);
        if (inProject) n.delete(key);
        else n.add(key);
        return n;
      }),
    ).catch(() => {});
  };

  return (
    <div data-testid="voice-panel" className="flex flex-col gap-4 p-4">
      <h2 className="text-sm font-semibold">{t.voicePanel.voice}</h2>
      <VoiceCard
        t={t}
        voiceKey={params.voiceKey}
        cellVisible={cellVisible}
        onSwitch={() => setPickerOpen(true)}
        onOptions={() => setOptionsOpen(true)}
        language={language}
        active={active}
      />
      {params.voiceKey && detail.state === 'found' ? (
        <div className="flex flex-col gap-2">
          <Button variant="secondary" onClick={toggleProject} data-testid="project-voice-toggle">
            {inProject ? t.voicePanel.removeFromProject : t.voicePanel.addToProject}
          </Button>
          <Button variant="secondary" onClick={() => setAskFileVoice(true)} data-testid="set-file-voice">
            {t.voicePanel.setAsFileVoice}
          </Button>
        </div>
      ) : null}
      <div className="text-xs text-zinc-500">
        {t.voicePanel.voiceUsedIn} #{cellIndex + 1}
      </div>
      {!cellVisible ? (
        <Button variant="ghost" onClick={() => onScrollToCell(cell.id)}>
          {t.voicePanel.findParagraph(cellIndex + 1)}
        </Button>
      ) : null}
      <VoicePicker t={t} open={pickerOpen} onClose={() => setPickerOpen(false)} onSelect={choose} language={language} />
      <VoiceOptionsDialog
        t={t}
        open={optionsOpen}
        params={params}
        onClose={() => setOptionsOpen(false)}
        onUpdate={(patch) => updateParams(cell.id, patch).catch(fail)}
      />
      <Modal
        open={askFileVoice}
        onOpenChange={setAskFileVoice}
        title={t.voicePanel.applyToAll}
        description={t.voicePanel.applyDescription}
        testId="file-voice-dialog"
        footer={
          <>
            <Button variant="ghost" onClick={() => setAskFileVoice(false)}>
              {t.common.cancel}
            </Button>
            <Button
              variant="secondary"
              onClick={() => {
                setAskFileVoice(false);
                setFileVoice({ voiceKey: params.voiceKey }).catch(fail);
              }}
            >
              {t.voicePanel.voiceOnly}
            </Button>
            <Button
              onClick={() => {
                setAskFileVoice(false);
                setFileVoice({
                  voiceKey: params.voiceKey,
                  speed: params.speed,
                  pitch: params.pitch,
                  volume: params.volume,
                }).catch(fail);
              }}
            >
              {t.voicePanel.voiceAndOptions}
            </Button>
          </>
        }
      />
    </div>
  );
}
