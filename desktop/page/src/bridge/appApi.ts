// Typed wrappers of the bound operations used by the shell and the speech client.
import { call } from './call';
import type {
  AppSettings,
  HealthResponse,
  Manifest,
  ModelConfig,
  ModelStatus,
  ResourceStatus,
  StartProblem,
  UpdateCheckResult,
  VoiceFilesResult,
} from './types';

export const api = {
  GetTTSServerURL: () => call<string>('GetTTSServerURL'),
  GetTTSToken: () => call<string>('GetTTSToken'),
  /** With the page's id the program also waits for the other open pages it asked. */
  AllowClose: (page?: string) => (page ? call<void>('AllowClose', page) : call<void>('AllowClose')),
  GetAppVersion: () => call<string>('GetAppVersion'),
  GetAppSettings: () => call<AppSettings>('GetAppSettings'),
  SaveAppSettings: (s: AppSettings) => call<void>('SaveAppSettings', s),
  GetPlatform: () => call<string>('GetPlatform'),
  GetTTSServerStatus: () => call<HealthResponse>('GetTTSServerStatus'),
  RestartTTSServer: () => call<void>('RestartTTSServer'),
  IsOnboarded: () => call<boolean>('IsOnboarded'),
  /** What the program's start found damaged (a list of {kind, file, reason}). */
  GetStartProblems: () => call<StartProblem[]>('GetStartProblems'),
  GetModelConfig: () => call<ModelConfig>('GetModelConfig'),
  GetModelConfigs: () => call<ModelConfig[] | null>('GetModelConfigs'),
  CheckResources: () => call<ResourceStatus>('CheckResources'),
  GetModelStatuses: (ids: string[]) => call<ModelStatus[] | null>('GetModelStatuses', ids),
  GetManifest: () => call<Manifest>('GetManifest'),
  CheckForUpdates: () => call<UpdateCheckResult>('CheckForUpdates'),
  GetVoiceFiles: (voiceKey: string) => call<VoiceFilesResult | null>('GetVoiceFiles', voiceKey),
};
