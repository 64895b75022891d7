// Typed wrappers of the bound operations used by the shell and the speech client.
// Screens add their own next to these.
import { call } from './call';

export type TTSStatusText = 'offline' | 'starting' | 'ready' | 'error';
export type EngineMap = Record<string, string>;

export interface HealthResponse {
  status: string;
  engines?: EngineMap | null;
  failedEngines?: string[] | null;
  version?: string;
}

export interface AppSettings {
  language: string;
  themeMode: string;
  zoom: number;
  hotkeys: Record<string, string>;
  audioFormat: string;
  skipUnsupportedLang: boolean;
  debugMode: boolean;
}

export interface ModelConfig {
  activeModelId: string;
  activeTier: string;
  mirror: string;
}

export interface ResourceStatus {
  modelsMissing: string[] | null;
  requiresMissing: string[] | null;
  shareMissing: boolean;
}

export interface ModelStatus {
  modelId: string;
  label: string;
  installedTiers: Record<string, boolean> | null;
  installedDicts?: Record<string, boolean> | null;
  downloadPath: string;
  downloadMirror: string;
}

export interface ManifestModel {
  label?: string;
  languages?: string[];
  features?: Record<string, boolean>;
  [k: string]: unknown;
}

export interface Manifest {
  version?: string;
  models: Record<string, ManifestModel>;
  [k: string]: unknown;
}

export interface UpdateCheckResult {
  hasUpdate: boolean;
  newVersion: string;
  status?: string;
  description: string;
  forceUpdate: boolean;
  appUrl: string;
}

export interface VoiceFilesResult {
  mode: 'path' | 'inline' | string;
  voice_key: string;
  voice_json?: string;
  default_voice?: string;
  voice_json_content?: string;
  default_voice_base64?: string;
  voice_lang: string;
}

export const api = {
  GetTTSServerURL: () => call<string>('GetTTSServerURL'),
  GetTTSToken: () => call<string>('GetTTSToken'),
  AllowClose: () => call<void>('AllowClose'),
  GetAppVersion: () => call<string>('GetAppVersion'),
  GetAppSettings: () => call<AppSettings>('GetAppSettings'),
  SaveAppSettings: (s: AppSettings) => call<void>('SaveAppSettings', s),
  GetPlatform: () => call<string>('GetPlatform'),
  GetTTSServerStatus: () => call<HealthResponse>('GetTTSServerStatus'),
  RestartTTSServer: () => call<void>('RestartTTSServer'),
  IsOnboarded: () => call<boolean>('IsOnboarded'),
  GetModelConfig: () => call<ModelConfig>('GetModelConfig'),
  GetModelConfigs: () => call<ModelConfig[] | null>('GetModelConfigs'),
  CheckResources: () => call<ResourceStatus>('CheckResources'),
  GetModelStatuses: (ids: string[]) => call<ModelStatus[] | null>('GetModelStatuses', ids),
  GetManifest: () => call<Manifest>('GetManifest'),
  CheckForUpdates: () => call<UpdateCheckResult>('CheckForUpdates'),
  GetVoiceFiles: (voiceKey: string) => call<VoiceFilesResult | null>('GetVoiceFiles', voiceKey),
};
