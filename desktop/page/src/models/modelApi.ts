// Typed wrappers of the model manager's bound operations.
import { call } from '../bridge/call';

export interface HardwareInfo {
  cpu: string;
  gpu: string;
  systemRAM: string;
  gpuMemory: string;
}

export interface DeviceInfo {
  class: string;
  description: string;
  ggufBackend: string;
  onnxBackend: string;
}

export interface ApplyEntry {
  modelId: string;
  tier: string;
}

export const modelApi = {
  GetModelDir: (id: string) => call<string>('GetModelDir', id),
  SelectModelDir: () => call<string>('SelectModelDir'),
  DownloadModel: (id: string, tier: string, mirror: string, dir: string, zh: boolean, ja: boolean, source: string) =>
    call<void>('DownloadModel', id, tier, mirror, dir, zh, ja, source),
  CancelDownload: (id: string) => call<void>('CancelDownload', id),
  DeleteModel: (id: string) => call<void>('DeleteModel', id),
  ApplyModels: (entries: ApplyEntry[]) => call<void>('ApplyModels', entries),
  GetDeviceInfo: () => call<DeviceInfo>('GetDeviceInfo'),
  GetHardwareInfo: () => call<HardwareInfo>('GetHardwareInfo'),
  GetRTFEstimate: (id: string, tier: string) => call<number>('GetRTFEstimate', id, tier),
};
