// Dialogs owned by screens that sit above every tab: the model manager, the
// settings and the update notice. Each is mounted here once.
import type { Dict } from '../i18n';
import { ModelManager } from '../models/ModelManager';
import { SettingsDialog } from '../settings/SettingsDialog';
import { UpdateNotice } from '../settings/UpdateNotice';

export function RootDialogs({ t }: { t: Dict }) {
  return (
    <>
      <ModelManager t={t} />
      <SettingsDialog t={t} />
      <UpdateNotice t={t} />
    </>
  );
}
