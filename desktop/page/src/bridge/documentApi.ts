// Typed wrappers of the document, audio and voice operations that generation
// and the voice panels call; the document's cells and imports are in projectApi.
import { call } from './call';
import type { CellSaveResult, FileData, FullAudioInfo, Voice } from './types';

/** The text and voice key a cell's audio was made from. */
export interface SpokenAs {
  text: string;
  voiceKey: string;
}

/** The start of SaveRawAudio's refusal of a cell whose text or voice changed since its audio was asked for. */
export const CELL_CHANGED = 'cell changed since its audio was made';
/** SaveRawAudio's answer for a cell that is no longer in the document. */
export const CELL_NOT_FOUND = 'cell not found';

export const docApi = {
  SetFileVoice: (file: string, patch: unknown) => call<void>('SetFileVoice', file, JSON.stringify(patch)),
  SaveRawAudio: (
    file: string,
    cellId: string,
    b64: string,
    format: string,
    speed: number,
    pitch: number,
    volume: number,
    /** What was spoken: the back end refuses to mark the cell done when it no longer says that. */
    spoken?: SpokenAs,
  ) =>
    spoken
      ? call<CellSaveResult>('SaveRawAudio', file, cellId, b64, format, speed, pitch, volume, spoken)
      : call<CellSaveResult>('SaveRawAudio', file, cellId, b64, format, speed, pitch, volume),
  GetFullAudioInfo: (file: string, format: string) => call<FullAudioInfo>('GetFullAudioInfo', file, format),
  MergeFileAudio: (file: string, format: string) => call<void>('MergeFileAudio', file, format),
  HasFileAudioDir: (file: string) => call<boolean>('HasFileAudioDir', file),
  CheckAudioFileExists: (audioFile: string, format: string) => call<boolean>('CheckAudioFileExists', audioFile, format),
  OpenAudioFolder: (file: string) => call<void>('OpenAudioFolder', file),
  GetVoiceDetail: (key: string) => call<Voice | null>('GetVoiceDetail', key),
  /**
   * The catalogue's default voice for a language, "" when none; while the
   * speech server's voices are still being imported into an empty catalogue
   * the answer waits for them (bounded).
   */
  GetDefaultVoiceKey: (lang: string) => call<string>('GetDefaultVoiceKey', lang),
  GetVoiceList: (category: string, lang: string) =>
    call<{ category: string; lang: string; total: number; data: Voice[] | null }>('GetVoiceList', category, lang),
  GetProjectVoices: () => call<Voice[] | string[] | null>('GetProjectVoices'),
  AddProjectVoice: (key: string) => call<void>('AddProjectVoice', key),
  RemoveProjectVoice: (key: string) => call<void>('RemoveProjectVoice', key),
  UpdateRoleVoice: (file: string, role: string, patch: unknown) =>
    call<void>('UpdateRoleVoice', file, role, JSON.stringify(patch)),
  ToggleScriptMode: (file: string, toScript: boolean) => call<FileData>('ToggleScriptMode', file, toScript),
  AddScriptRole: (file: string, name: string) => call<void>('AddScriptRole', file, name),
  RemoveScriptRole: (file: string, name: string) => call<void>('RemoveScriptRole', file, name),
  ReadLocalFileDataURL: (path: string) => call<string>('ReadLocalFileDataURL', path),
};

/**
 * Whether a cell's audio file is known to be gone: true only when the back
 * end answers that the file of a WAV, MP3 or M4A name does not exist; false
 * when it is there, when the name is no audio file's, and when the question
 * fails (then the caller says the audio is unavailable).
 */
export async function cellAudioGone(audioFile: string | undefined): Promise<boolean> {
  const format = /\.(wav|mp3|m4a)$/i.exec(audioFile ?? '')?.[1].toLowerCase();
  if (!audioFile || !format) return false;
  try {
    return (await docApi.CheckAudioFileExists(audioFile, format)) === false;
  } catch {
    return false;
  }
}
