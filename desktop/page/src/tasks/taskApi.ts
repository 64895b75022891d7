// Typed wrappers of the bound operations that batch tasks use beyond those of
// single-document generation.
import { call } from '../bridge/call';
import type { FileData } from '../bridge/types';
import type { TaskFacts } from './taskFacts';

export const taskApi = {
  GetFileTaskMeta: (file: string) => call<TaskFacts>('GetFileTaskMeta', file),
  OpenFile: (file: string) => call<FileData>('OpenFile', file),
  InitFileMode: (file: string, mode: string, lang: string) => call<FileData>('InitFileMode', file, mode, lang),
  CheckAudioFileExists: (audioFile: string, format: string) => call<boolean>('CheckAudioFileExists', audioFile, format),
  CleanCellAudio: (file: string, format: string) => call<void>('CleanCellAudio', file, format),
  GetRTFEstimate: (model: string, tier: string) => call<number>('GetRTFEstimate', model, tier),
  OpenAudioBaseFolder: () => call<void>('OpenAudioBaseFolder'),
};
