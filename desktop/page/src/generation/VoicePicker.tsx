// The voice picker: the voice library in its compact form; clicking a card
// chooses the voice.
import type { Dict } from '../i18n';
import type { Voice } from '../bridge/types';
import { Modal } from '../shared/ui/dialog';
import { VoiceLibrary } from '../library/LibraryScreen';

export function VoicePicker({
  t,
  open,
  onClose,
  onSelect,
}: {
  t: Dict;
  open: boolean;
  onClose: () => void;
  onSelect: (v: Voice) => void;
  language?: string;
}) {
  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && onClose()}
      title={t.miniVoiceLibrary.title}
      className="w-[min(760px,calc(100vw-2rem))]"
      testId="voice-picker"
    >
      <div className="mt-2 h-[60vh]">
        {open ? (
          <VoiceLibrary
            t={t}
            active={open}
            compact
            onSelect={(v) => {
              onSelect(v);
              onClose();
            }}
          />
        ) : null}
      </div>
    </Modal>
  );
}
