// A folder that the program would show in the machine's file browser, which a
// shell without a window cannot open: its path is shown instead, to copy.
import { useEffect, useState } from 'react';
import type { Dict } from '../i18n';
import { onEvent } from '../bridge/call';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';
import { CHOOSER_EVENTS } from './chooserApi';

export function ShownFolder({ t }: { t: Dict }) {
  const [path, setPath] = useState('');
  const [copied, setCopied] = useState(false);

  useEffect(
    () =>
      onEvent(CHOOSER_EVENTS.showFolder, (p) => {
        const shown = (p as { path?: unknown } | null)?.path;
        if (typeof shown === 'string' && shown !== '') {
          setPath(shown);
          setCopied(false);
        }
      }),
    [],
  );

  const copy = () => {
    navigator.clipboard?.writeText(path).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  };

  return (
    <Modal
      open={path !== ''}
      onOpenChange={(o) => !o && setPath('')}
      title={t.fileChooser.folderTitle}
      description={t.fileChooser.folderNote}
      testId="shown-folder"
      footer={
        <>
          <Button variant="secondary" onClick={copy}>
            {copied ? t.fileChooser.copied : t.fileChooser.copy}
          </Button>
          <Button onClick={() => setPath('')}>{t.common.close}</Button>
        </>
      }
    >
      <input
        readOnly
        value={path}
        aria-label={t.fileChooser.folderTitle}
        data-testid="shown-folder-path"
        onFocus={(e) => e.currentTarget.select()}
        className="mt-4 h-9 w-full rounded-lg border border-zinc-200 bg-transparent px-3 font-mono text-sm dark:border-zinc-700"
      />
    </Modal>
  );
}
