// Bound operations of the cloning screen.
import { call } from '../bridge/call';

export interface VerificationText {
  text: string;
  code: string;
  prefix: string;
  codeWords: string;
}

export interface VerifyResult {
  passed: boolean;
  similarity: number;
  transcription: string;
  wavHash?: string;
  error: string;
  errorCode?: string;
}

export interface CloneAnswer {
  data?: string;
  partial?: string;
  partialReason?: string;
  error?: string;
  errorCode?: string;
}

export const cloneApi = {
  GenerateVerificationText: (lang: string) => call<VerificationText>('GenerateVerificationText', lang),
  IsLidClosed: () => call<boolean>('IsLidClosed'),
  RequestMicrophoneAccess: () => call<string>('RequestMicrophoneAccess'),
  OpenMicrophoneSettings: () => call<void>('OpenMicrophoneSettings'),
  SaveCloneRecording: (base64: string) => call<CloneAnswer>('SaveCloneRecording', base64),
  VerifyCloneRecording: (path: string, text: string, code: string, lang: string) =>
    call<VerifyResult>('VerifyCloneRecording', path, text, code, lang),
  ExecuteClone: (
    path: string,
    name: string,
    lang: string,
    refText: string,
    cover: string,
    wavHash: string,
    previewTexts: string,
    engine: string,
  ) => call<CloneAnswer>('ExecuteClone', path, name, lang, refText, cover, wavHash, previewTexts, engine),
};
