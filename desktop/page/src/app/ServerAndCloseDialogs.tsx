// The dialogs of the speech-server recovery and of the close protocol.
import { useEffect, useState } from 'react';
import { Loader2, TriangleAlert } from 'lucide-react';
import { SUPPORT_EMAIL, type Dict } from '../i18n';
import { allowClose, useController } from '../shared/controller';
import { lockLabel, useLockChannel } from '../shared/generationLock';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';

export function TtsCrashDialog({ t }: { t: Dict }) {
  const open = useController((s) => s.showTtsCrashDialog);
  const seconds = useController((s) => s.ttsRestartSeconds);
  return (
    <Modal
      open={open}
      dismissable={false}
      title={t.dialog.ttsCrash.title}
      description={t.dialog.ttsCrash.description}
      testId="tts-crash-dialog"
    >
      <div className="mt-4 flex items-center gap-2 text-sm text-zinc-500 dark:text-zinc-400">
        <Loader2 size={16} className="animate-spin" />
        <span>{t.dialog.ttsCrash.waiting(seconds)}</span>
      </div>
    </Modal>
  );
}

export function TtsCrashLimitDialog({ t }: { t: Dict }) {
  const open = useController((s) => s.ttsCrashLimitExceeded);
  return (
    <Modal
      open={open}
      dismissable={false}
      title={
        <span className="flex items-center gap-2">
          <TriangleAlert size={18} className="text-red-500" />
          {t.dialog.ttsCrashLimit.title}
        </span>
      }
      description={t.dialog.ttsCrashLimit.description(SUPPORT_EMAIL)}
      testId="tts-crash-limit-dialog"
      footer={
        <Button variant="danger" onClick={() => void allowClose()}>
          {t.dialog.ttsCrashLimit.quit}
        </Button>
      }
    />
  );
}

export function CannotExitDialog({ t }: { t: Dict }) {
  const open = useController((s) => s.cannotExitOpen);
  const hide = () => useController.setState({ cannotExitOpen: false });
  return (
    <Modal
      open={open}
      onOpenChange={(o) => (o ? undefined : hide())}
      title={t.dialog.cannotExit.title}
      description={t.dialog.cannotExit.description}
      testId="cannot-exit-dialog"
      footer={<Button onClick={hide}>{t.common.ok}</Button>}
    />
  );
}

/** Full-window wait while the close protocol waits for the server or a generation. */
export function ClosingDialog({ t }: { t: Dict }) {
  const open = useController((s) => s.closingDialogOpen);
  const channel = useLockChannel();
  const [n, setN] = useState(0);
  useEffect(() => {
    if (!open) return;
    setN(0);
    const id = setInterval(() => setN((v) => v + 1), 1000);
    return () => clearInterval(id);
  }, [open]);
  if (!open) return null;
  const text = channel
    ? t.closingDialog.waitingGeneration(lockLabel(channel, t.generation.channelLabel))
    : t.closingDialog.waitingTTS;
  return (
    <div
      data-testid="closing-dialog"
      className="fixed inset-0 z-[60] flex flex-col items-center justify-center gap-4 bg-white/85 backdrop-blur-sm dark:bg-zinc-950/85"
    >
      <Loader2 size={32} className="animate-spin text-accent-600" />
      <p className="text-sm font-medium text-zinc-700 dark:text-zinc-200">{text}</p>
      <p className="text-xs text-zinc-500 tabular-nums">{n}s</p>
    </div>
  );
}
