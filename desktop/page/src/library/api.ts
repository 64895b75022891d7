// Bound operations of the voice library, designed voices and voice design.
import { call } from '../bridge/call';
import type { Voice } from '../bridge/types';

export interface VoicesResponse {
  category: string;
  lang: string;
  total: number;
  data: Voice[] | null;
}

export interface ModelSpeaker {
  id: string;
  description?: string;
  nativeLang?: string;
  dialect?: string;
  previewUrl?: string;
  hasPreview?: boolean;
  previewExists?: boolean;
}

export const voiceApi = {
  GetVoiceList: (category: string, lang: string) => call<VoicesResponse>('GetVoiceList', category, lang),
  SearchVoiceList: (q: string, category: string, lang: string) =>
    call<VoicesResponse>('SearchVoiceList', q, category, lang),
  GetNativeVoiceList: () => call<VoicesResponse>('GetNativeVoiceList'),
  GetKokoroVoiceList: () => call<VoicesResponse>('GetKokoroVoiceList'),
  GetOstrelVoiceList: () => call<VoicesResponse>('GetOstrelVoiceList'),
  GetUsuallyVoiceList: () => call<VoicesResponse>('GetUsuallyVoiceList'),
  GetVoiceLanguages: (type: string) => call<string[] | null>('GetVoiceLanguages', type),
  SetVoiceUsually: (key: string, flag: boolean) => call<void>('SetVoiceUsually', key, flag),
  GetProjectVoices: () => call<Voice[] | string[] | null>('GetProjectVoices'),
  AddProjectVoice: (key: string) => call<void>('AddProjectVoice', key),
  RemoveProjectVoice: (key: string) => call<void>('RemoveProjectVoice', key),
  DeleteDesignedVoice: (key: string) => call<void>('DeleteDesignedVoice', key),
  UpdateDesignedVoice: (key: string, name: string, cover: string) =>
    call<void>('UpdateDesignedVoice', key, name, cover),
  SaveDesignedVoice: (
    kind: 'design' | 'custom',
    tmpId: string,
    name: string,
    lang: string,
    langLabel: string,
    prompt: string,
    cover: string,
    engine: 'qwen3' | 'ostrel',
    tags: string[],
  ) => call<void>('SaveDesignedVoice', kind, tmpId, name, lang, langLabel, prompt, cover, engine, tags),
  ReadLocalFileDataURL: (path: string) => call<string>('ReadLocalFileDataURL', path),
  LoadEngine: (type: 'design' | 'custom') => call<void>('LoadEngine', type),
  GetModelSpeakers: (modelId: string) => call<ModelSpeaker[] | null>('GetModelSpeakers', modelId),
};

/** The voices of a list answer (a response object or a bare list); anything else is empty. */
export function voicesOf(answer: unknown): Voice[] {
  if (Array.isArray(answer))
    return answer.filter((v): v is Voice => !!v && typeof v === 'object' && typeof (v as Voice).key === 'string');
  const data = (answer as { data?: unknown } | null)?.data;
  return Array.isArray(data) ? voicesOf(data) : [];
}

/** The keys of a project voices answer (voices or bare keys). */
export function projectKeysOf(answer: unknown): string[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .map((v) => (typeof v === 'string' ? v : typeof v?.key === 'string' ? (v.key as string) : ''))
    .filter((k) => k !== '');
}
