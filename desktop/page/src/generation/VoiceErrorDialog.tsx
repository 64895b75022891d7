import type { Dict } from '../i18n';
import { closeVoiceError, useGeneration } from './generationStore';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';

/** "Voice error": a file generation found cells without a voice. */
export function VoiceErrorDialog({ t }: { t: Dict }) {
  const text = useGeneration((s) => s.voiceError);
  return (
    <Modal
      open={text !== null}
      onOpenChange={(o) => !o && closeVoiceError()}
      title={t.dialog.voiceError.title}
      description={text ?? ''}
      testId="voice-error-dialog"
      footer={<Button onClick={closeVoiceError}>{t.common.ok}</Button>}
    />
  );
}
