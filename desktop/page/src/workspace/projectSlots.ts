// Where the generation and voice parts plug into the project screen. Their
// modules call setProjectSlots() once when they load (import them from
// main.tsx); until then the project screen shows the editor without them.
//
//   StatusBar    the bar at the foot of the project view
//   VoicePanel   right of the editor for an open document in normal mode
//   RolesPanel   right of the editor for an open document in script mode
//   ModeTabs     the "Normal mode" / "Script mode" switch in the editor header
//                (shown only for a document with scriptCapable)
//   generateCell the play button of a cell without audio and its regenerate button
//   openVoicePicker  a click on a cell's voice avatar (normal mode)
//   changeCellRole   a role chosen in a cell's role menu (script mode)
//   roleColor    the display colour of a role name
// Per-cell generation progress and error texts live in the editor state
// (setCellProgress, setCellError); call editor.saveCells() before generating.
import type { ComponentType } from 'react';
import { create } from 'zustand';
import type { Dict } from '../i18n';

export interface ProjectSlots {
  StatusBar?: ComponentType<{ t: Dict }>;
  VoicePanel?: ComponentType<{ t: Dict }>;
  RolesPanel?: ComponentType<{ t: Dict }>;
  ModeTabs?: ComponentType<{ t: Dict }>;
  generateCell?: (cellId: string) => void;
  openVoicePicker?: (cellId: string) => void;
  changeCellRole?: (cellId: string, role: string) => void;
  roleColor?: (role: string) => string;
}

export const useProjectSlots = create<ProjectSlots>(() => ({}));

export function setProjectSlots(patch: ProjectSlots): void {
  useProjectSlots.setState(patch);
}
