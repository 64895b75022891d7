// Importing a document from the sidebar's menu: pick a file, ask before
// overwriting a document of the same name, import it (as a script or with the
// OCR language of the interface), then open it.
import { create } from 'zustand';
import { toast } from 'sonner';
import { projectApi } from '../bridge/projectApi';
import { t } from '../i18n';
import {
  clearLoading,
  forgetDeletions,
  markLoading,
  noteMissingOcr,
  noteSkippedPages,
  openFile,
} from '../editor/editorStore';
import { refreshFiles } from '../workspace/projectStore';
import { currentLanguage } from '../settings/settings';
import { baseName, docNameTooLong, ocrLanguage } from '../workspace/workspaceRules';
import { errorText } from '../shared/errorText';

interface ImportDialogState {
  /** The name of the document an import would overwrite, while the question is open. */
  conflictName: string | null;
  answer: ((overwrite: boolean) => void) | null;
}

export const useImportDialog = create<ImportDialogState>(() => ({ conflictName: null, answer: null }));

/** Asks the overwrite question; the root's dialog answers it. */
function askOverwrite(name: string): Promise<boolean> {
  return new Promise((resolve) => {
    useImportDialog.setState({
      conflictName: name,
      answer: (overwrite) => {
        useImportDialog.setState({ conflictName: null, answer: null });
        resolve(overwrite);
      },
    });
  });
}

export function answerOverwrite(overwrite: boolean): void {
  useImportDialog.getState().answer?.(overwrite);
}

export type ImportResult = 'imported' | 'cancelled' | 'failed';

/** The whole import road of one kind; callers apply the project screen's refusals first. */
export async function importDocument(kind: string): Promise<ImportResult> {
  let path: string;
  try {
    path = await projectApi.ImportFileDialog(kind === 'script' ? 'txt' : kind);
  } catch {
    // "cancelled": the user closed the picker, or the picker failed.
    return 'cancelled';
  }
  if (typeof path !== 'string' || path === '') return 'cancelled';
  return importChosen(kind, path);
}

/** The import road from a chosen file on (also for a file chosen in this page
 * for a chooser another page opened). */
export async function importChosen(kind: string, path: string): Promise<ImportResult> {
  const L = t();
  // Said here in the interface language; the back end would refuse it in English, in bytes.
  if (docNameTooLong(baseName(path))) {
    toast.error(L.sidebar.nameTooLong);
    return 'failed';
  }

  let conflict: string;
  try {
    conflict = (await projectApi.CheckImportConflict(path)) ?? '';
  } catch (e) {
    toast.error(errorText(e) || L.toast.fileOpenFailed);
    return 'failed';
  }
  if (conflict && !(await askOverwrite(conflict))) return 'cancelled';

  markLoading(baseName(path));
  try {
    const doc =
      kind === 'script'
        ? await projectApi.ImportAsScript(path)
        : await projectApi.ImportFileFromPath(path, ocrLanguage(currentLanguage() || 'en'));
    const name = doc && typeof doc.fileName === 'string' && doc.fileName ? doc.fileName : baseName(path);
    // Imported over an earlier document: its deletions are no longer undoable.
    forgetDeletions(name);
    noteSkippedPages(doc);
    noteMissingOcr(doc);
    // Asked for a script, given normal mode: said, not left to be noticed.
    if (kind === 'script' && doc && doc.mode !== 'script') toast.info(L.dialog.scriptDetected.noScript);
    // Listed first: the sidebar never goes back to an empty list while the document opens.
    await refreshFiles();
    // Opening selects the first cell; the import's answer says whether the
    // text is a script, which the stored document does not.
    await openFile(name, false, doc);
    return 'imported';
  } catch (e) {
    toast.error(errorText(e) || L.toast.fileOpenFailed);
    return 'failed';
  } finally {
    clearLoading();
  }
}
