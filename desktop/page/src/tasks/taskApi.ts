// Typed wrappers of the bound operations that batch tasks use beyond those of
// single-document generation.
import { call } from '../bridge/call';
import type { FileData } from '../bridge/types';
import type { TaskFacts } from './taskFacts';

/** The start of ReadFile's failure for a document without a data file (deleted). */
export const DOCUMENT_NOT_FOUND = 'document not found';

/** A cell whose audio a merge joined, with the file it named then. */
export interface MergedCell {
  id: string;
  audioFile: string;
}

/** What a merge wrote: the merged file, and the cells whose audio it holds, in order. */
export interface MergeReport {
  path: string;
  joined: MergedCell[];
}

export const taskApi = {
  GetFileTaskMeta: (file: string) => call<TaskFacts>('GetFileTaskMeta', file),
  OpenFile: (file: string) => call<FileData>('OpenFile', file),
  /** The stored document's facts, as OpenFile answers them; never imports (DOCUMENT_NOT_FOUND). */
  ReadFile: (file: string) => call<FileData>('ReadFile', file),
  /** MergeFileAudio answering also which cells it joined. */
  MergeFileAudioReport: (file: string, format: string) => call<MergeReport>('MergeFileAudio', file, format, true),
  InitFileMode: (file: string, mode: string, lang: string) => call<FileData>('InitFileMode', file, mode, lang),
  CheckAudioFileExists: (audioFile: string, format: string) => call<boolean>('CheckAudioFileExists', audioFile, format),
  CleanCellAudio: (file: string, format: string) => call<void>('CleanCellAudio', file, format),
  GetRTFEstimate: (model: string, tier: string) => call<number>('GetRTFEstimate', model, tier),
  OpenAudioBaseFolder: () => call<void>('OpenAudioBaseFolder'),
};
