// Usage reports of the page. Fire and forget: a failure never reaches a screen.
import { call } from '../bridge/call';

function track(op: string, ...args: unknown[]): void {
  try {
    call(op, ...args).catch(() => {});
  } catch {
    // The bridge itself may be unavailable; telemetry never matters to the flow.
  }
}

export const telemetry = {
  modelDialogShown: (source: 'init_new_user' | 'init_upgrade' | 'init_error') => track('TrackModelDialogShown', source),
  modelEnableClicked: (modelIds: string) => track('TrackModelEnableClicked', modelIds),
  welcomeActionSelected: (action: 'open_folder' | 'try_sample' | 'create_project') =>
    track('TrackWelcomeActionSelected', action),
  paragraphTTSStart: (language: string, textLength: number) => track('TrackParagraphTTSStart', language, textLength),
  paragraphTTSComplete: (result: string, reason: string, duration: number, genSeconds: number) =>
    track('TrackParagraphTTSComplete', result, reason, duration, genSeconds),
  ttsGeneration: (
    flow: string,
    voiceType: string,
    engine: string,
    modelName: string,
    success: boolean,
    characters: number,
    ttsCharacters: number,
    language: string,
    reason: string,
    seconds: number,
  ) =>
    track(
      'TrackTTSGeneration',
      flow,
      voiceType,
      engine,
      modelName,
      success,
      characters,
      ttsCharacters,
      language,
      reason,
      seconds,
    ),
  taskTTSStart: (kind: string, documents: number) => track('TrackTaskTTSStart', kind, documents),
  taskTTSComplete: (
    kind: string,
    result: string,
    reason: string,
    documents: number,
    succeeded: number,
    failed: number,
    seconds: number,
  ) => track('TrackTaskTTSComplete', kind, result, reason, documents, succeeded, failed, seconds),
  voiceDesignStart: () => track('TrackVoiceDesignStart', 'design', 'manual', 1, 1, 1),
  voiceDesignComplete: (result: string, reason: string, seconds: number) =>
    track('TrackVoiceDesignComplete', 'design', result, reason, seconds),
  cloneCreateStart: (language: string) => track('TrackCloneCreateStart', language),
  cloneCreateComplete: (language: string, seconds: number, failedEngineLabel: string) =>
    track('TrackCloneCreateComplete', language, seconds, failedEngineLabel),
  cloneCreateFailed: (language: string, codeOrText: string) => track('TrackCloneCreateFailed', language, codeOrText),
};

/** Engine, voice type and model name of a synthesis report. */
export function ttsReportFields(
  voiceKey: string,
  engine?: string,
): { voiceType: string; engine: string; modelName: string } {
  let e = engine || '';
  if (!e) e = voiceKey.startsWith('system:') ? 'system' : voiceKey.startsWith('kokoro:') ? 'kokoro' : 'qwen3';
  if (e === 'system') return { voiceType: 'native', engine: 'system', modelName: 'native' };
  if (e === 'kokoro') return { voiceType: 'ai', engine: 'kokoro', modelName: 'kokoro-82M' };
  return { voiceType: 'ai', engine: e, modelName: e };
}
