// Dialogs owned by screens that sit above every tab: the model manager, the
// settings, the update notice, and the shell's choosers drawn by the page
// (last, so that they open above the dialog that asked). Each is mounted here once.
import type { Dict } from '../i18n';
import { FileChoosers } from '../chooser/FileChooser';
import { ShownFolder } from '../chooser/ShownFolder';
import { ModelManager } from '../models/ModelManager';
import { SettingsDialog } from '../settings/SettingsDialog';
import { UpdateNotice } from '../settings/UpdateNotice';

export function RootDialogs({ t }: { t: Dict }) {
  return (
    <>
      <ModelManager t={t} />
      <SettingsDialog t={t} />
      <UpdateNotice t={t} />
      <FileChoosers t={t} />
      <ShownFolder t={t} />
    </>
  );
}
