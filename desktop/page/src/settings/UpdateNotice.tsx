// The update notice shown at start when a newer version exists; a forced one
// cannot be closed. Release notes are shown as text, never as markup.
import type { Dict } from '../i18n';
import { openURL } from '../bridge/window';
import { dismissUpdate, useController } from '../shared/controller';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';
import { useSettings } from './settings';
import { downloadPage, isWebAddress, noticeLines } from './settingsRules';

export function UpdateNotice({ t }: { t: Dict }) {
  const open = useController((s) => s.updateDialogOpen);
  const info = useController((s) => s.updateInfo);
  const language = useSettings((s) => s.settings.language);
  if (!info) return null;
  const forced = info.forceUpdate;
  const updateNow = () => {
    // Only a web address from the update service is opened; else our own download page.
    openURL(isWebAddress(info.appUrl) ? info.appUrl : downloadPage(language || 'en'));
    if (!forced) dismissUpdate();
  };
  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && dismissUpdate()}
      dismissable={!forced}
      title={t.dialog.update.title(info.version)}
      description={t.dialog.update.whatsNew}
      footer={
        <>
          {!forced && (
            <Button variant="secondary" data-testid="update-cancel" onClick={() => dismissUpdate()}>
              {t.common.cancel}
            </Button>
          )}
          <Button data-testid="update-now" onClick={updateNow}>
            {t.dialog.update.updateNow}
          </Button>
        </>
      }
    >
      <ul data-testid="update-notice" className="flex flex-col gap-1 text-sm">
        {noticeLines(info.description).map((l, i) =>
          l.kind === 'heading' ? (
            <li key={i} className="mt-2 font-medium">
              {l.text}
            </li>
          ) : (
            <li key={i} className="ml-4 list-disc">
              {l.text}
            </li>
          ),
        )}
      </ul>
    </Modal>
  );
}
