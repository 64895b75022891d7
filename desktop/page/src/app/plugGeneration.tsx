// Plugs generation, the status bar and the voice panels into the project
// screen and the document editor.
import { create } from 'zustand';
import { toast } from 'sonner';
import type { Dict } from '../i18n';
import { useController } from '../shared/controller';
import { editor, pendingDelta, useEditor } from '../editor/editorStore';
import { refreshFiles } from '../workspace/projectStore';
import { useSettings } from '../settings/settings';
import { setProjectSlots } from '../workspace/projectSlots';
import { StatusBar } from '../generation/StatusBar';
import { VoiceErrorDialog } from '../generation/VoiceErrorDialog';
import { RolesPanel } from '../generation/RolesPanel';
import { VoicePanel } from '../generation/VoicePanel';
import { cn } from '../shared/ui/cn';
import { requestCellGeneration } from '../generation/generate';
import { setEditorHost, type EditorHost } from '../generation/editorHost';
import { displayRoles, roleColor } from '../generation/voiceParams';
import { changeCellRole, toggleScriptMode } from '../generation/voiceOps';
import { errorText } from '../shared/errorText';

const st = useEditor.getState;

export const editorAdapter: EditorHost = {
  currentFile: () => st().currentFile ?? null,
  cells: () => st().currentFile?.cells ?? [],
  selectedCellId: () => st().selectedCellId,
  audioUrl: (id) => st().audioUrls[id],
  audioExists: (id) => !!st().audioExists[id],
  patchCell(id, patch) {
    const c = st().currentFile?.cells.find((x) => x.id === id);
    if (c) editor.replaceCell({ ...c, ...patch });
  },
  setCellAudio: (cell, url, exists) => editor.applySavedCell(cell, url, exists),
  patchFile(patch) {
    const doc = st().currentFile;
    if (!doc) return;
    useEditor.setState({ currentFile: { ...doc, ...patch } as typeof doc });
    void editor.refreshVoiceMaps();
  },
  hasPendingEdit: (id) => !!pendingDelta()?.updated.some((u) => u.id === id),
  saveCells: () => editor.saveCells(),
  scrollToCell: (id) => editor.scrollToCell(id),
  ensureVoiceMaps: () => void editor.refreshVoiceMaps(),
  openFile: (name) => editor.openFile(name),
  reloadFile: (name) => editor.reloadOpenFile(name),
  refreshFileList: () => void refreshFiles(),
  setCellProgress: (id, pct) => editor.setCellProgress(id, pct),
  setCellError: (id, text) => editor.setCellError(id, text),
};

// A click on a cell's voice avatar opens the picker of the voice panel.
const usePickerRequest = create<{ n: number }>(() => ({ n: 0 }));

function fail(e: unknown) {
  toast.error(errorText(e));
}

function StatusBarSlot({ t }: { t: Dict }) {
  const fileName = useEditor((s) => s.currentFile?.fileName ?? null);
  return (
    <>
      <StatusBar t={t} fileName={fileName} />
      <VoiceErrorDialog t={t} />
    </>
  );
}

function VoicePanelSlot({ t }: { t: Dict }) {
  const doc = useEditor((s) => s.currentFile);
  const selectedId = useEditor((s) => s.selectedCellId);
  const visible = useEditor((s) => s.selectedCellVisible);
  const active = useController((s) => s.activeTab === 'project');
  const request = usePickerRequest((s) => s.n);
  const lang = useSettings((s) => s.settings.language || 'en');
  const index = doc && selectedId ? doc.cells.findIndex((c) => c.id === selectedId) : -1;
  const cell = index >= 0 ? doc!.cells[index] : null;
  return (
    <div className="h-full w-72 overflow-y-auto">
      <VoicePanel
        t={t}
        language={lang}
        cell={cell}
        cellIndex={index}
        file={doc}
        cellVisible={visible}
        pickerRequest={request}
        onScrollToCell={(id) => editor.scrollToCell(id)}
        active={active}
      />
    </div>
  );
}

function RolesPanelSlot({ t }: { t: Dict }) {
  const roles = useEditor((s) => s.currentFile?.roles);
  const selectedRole = useEditor((s) => {
    const c = s.currentFile?.cells.find((x) => x.id === s.selectedCellId);
    return c ? c.role || 'auto-narrator' : null;
  });
  const active = useController((s) => s.activeTab === 'project');
  const lang = useSettings((s) => s.settings.language || 'en');
  return (
    <div className="h-full w-72 overflow-y-auto">
      <RolesPanel t={t} language={lang} roles={displayRoles(roles)} selectedRole={selectedRole} active={active} />
    </div>
  );
}

function ModeTabs({ t }: { t: Dict }) {
  const mode = useEditor((s) => s.currentFile?.mode);
  const tab = (script: boolean, label: string) => {
    const on = (mode === 'script') === script;
    return (
      <button
        type="button"
        data-testid={script ? 'mode-script' : 'mode-normal'}
        aria-pressed={on}
        onClick={() => !on && toggleScriptMode(script).catch(fail)}
        className={cn('rounded-md px-2 py-1 text-xs', on ? 'bg-white shadow-sm dark:bg-zinc-700' : 'text-zinc-500')}
      >
        {label}
      </button>
    );
  };
  return (
    <div className="inline-flex rounded-lg bg-zinc-100 p-0.5 dark:bg-zinc-800">
      {tab(false, t.editor.normalMode)}
      {tab(true, t.editor.scriptMode)}
    </div>
  );
}

let plugged = false;

export function plugGeneration(): void {
  if (plugged) return;
  plugged = true;
  setEditorHost(editorAdapter);
  setProjectSlots({
    StatusBar: StatusBarSlot,
    VoicePanel: VoicePanelSlot,
    RolesPanel: RolesPanelSlot,
    ModeTabs,
    generateCell: (id) => requestCellGeneration(id),
    openVoicePicker: (id) => {
      editor.selectCell(id);
      usePickerRequest.setState((s) => ({ n: s.n + 1 }));
    },
    changeCellRole: (id, role) => void changeCellRole(id, role).catch(fail),
    roleColor,
  });
}
