// Questions of the open document: overwrite on import, a source changed
// outside, a detected script without mode, and the PDF language for a
// re-conversion.
import { useEffect, useState } from 'react';
import type { Dict } from '../i18n';
import { UI_LANGUAGES } from '../i18n/languages';
import { Button } from '../shared/ui/button';
import { Modal } from '../shared/ui/dialog';
import {
  closePdfLangDialog,
  dismissFileChanged,
  initMode,
  reconvertPDF,
  reparse,
  useEditor,
} from '../editor/editorStore';
import { answerOverwrite, useImportDialog } from './importDocument';
import { useSettings } from '../settings/settings';
import { shortName } from '../workspace/workspaceRules';

function PdfLangDialog({ t }: { t: Dict }) {
  const open = useEditor((s) => s.showPdfLangDialog);
  const busy = useEditor((s) => s.reconvertBusy);
  const name = useEditor((s) => s.currentFile?.fileName ?? '');
  const uiLang = useSettings((s) => s.settings.language);
  const [lang, setLang] = useState(uiLang);
  useEffect(() => {
    if (open) setLang(UI_LANGUAGES.some((l) => l.code === uiLang) ? uiLang : UI_LANGUAGES[0].code);
  }, [open, uiLang]);
  return (
    <Modal
      open={open}
      dismissable={!busy}
      onOpenChange={(o) => !o && closePdfLangDialog()}
      title={t.editor.reconvertPDFTitle}
      description={t.editor.reconvertPDFDesc(shortName(name))}
      testId="pdf-lang-dialog"
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={() => closePdfLangDialog()}>
            {t.common.cancel}
          </Button>
          <Button disabled={busy} data-testid="pdf-lang-confirm" onClick={() => reconvertPDF(lang)}>
            {t.editor.reconvertPDF}
          </Button>
        </>
      }
    >
      <p className="mt-3 text-sm text-red-600 dark:text-red-400">{t.editor.reconvertPDFWarning}</p>
      <label className="mt-4 flex flex-col gap-1.5 text-sm">
        <span className="text-xs font-medium text-zinc-500">{t.editor.reconvertPDFLang}</span>
        <select
          data-testid="pdf-lang-select"
          disabled={busy}
          value={lang}
          onChange={(e) => setLang(e.target.value)}
          className="h-9 rounded-lg border border-zinc-200 bg-transparent px-2 dark:border-zinc-700"
        >
          {UI_LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.native}
            </option>
          ))}
        </select>
      </label>
    </Modal>
  );
}

export function ProjectDialogs({ t }: { t: Dict }) {
  const conflictName = useImportDialog((s) => s.conflictName);
  const fileChanged = useEditor((s) => s.fileChanged);
  const loading = useEditor((s) => s.loading);
  const scriptQuestion = useEditor((s) => !!s.currentFile && !s.currentFile.mode && !!s.currentFile.detectedScript);

  return (
    <>
      <Modal
        open={conflictName !== null}
        onOpenChange={(o) => !o && answerOverwrite(false)}
        title={t.dialog.fileExists.title}
        description={conflictName ? t.dialog.fileExists.description(conflictName) : ''}
        testId="file-exists-dialog"
        footer={
          <>
            <Button variant="secondary" data-testid="overwrite-cancel" onClick={() => answerOverwrite(false)}>
              {t.common.cancel}
            </Button>
            <Button variant="danger" data-testid="overwrite-confirm" onClick={() => answerOverwrite(true)}>
              {t.common.overwrite}
            </Button>
          </>
        }
      />
      <Modal
        open={fileChanged && !loading && !scriptQuestion}
        onOpenChange={(o) => !o && dismissFileChanged()}
        title={t.dialog.fileModified.title}
        description={t.dialog.fileModified.description}
        testId="file-modified-dialog"
        footer={
          <>
            <Button variant="secondary" onClick={() => dismissFileChanged()}>
              {t.common.cancel}
            </Button>
            <Button data-testid="reparse" onClick={() => void reparse()}>
              {t.dialog.fileModified.reparse}
            </Button>
          </>
        }
      />
      <Modal
        open={scriptQuestion && !loading}
        dismissable={false}
        title={t.dialog.scriptDetected.title}
        description={t.dialog.scriptDetected.description}
        testId="script-detected-dialog"
        footer={
          <>
            <Button variant="secondary" data-testid="script-normal" onClick={() => void initMode('normal')}>
              {t.dialog.scriptDetected.normalMode}
            </Button>
            <Button data-testid="script-script" onClick={() => void initMode('script')}>
              {t.dialog.scriptDetected.scriptMode}
            </Button>
          </>
        }
      />
      <PdfLangDialog t={t} />
    </>
  );
}
