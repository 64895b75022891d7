// Microphone capture for the cloning screen: 24 kHz mono through an audio
// context, blocks of 4096 frames copied as they come, a WAV at the end.
import { encodeWav } from './rules';

export interface Capture {
  /** Stops the capture and answers the WAV; a second stop answers the same WAV. */
  stop(): Uint8Array;
}

/** Why the microphone could not be opened: no device, or refused (with the reason). */
export class MicrophoneError extends Error {
  constructor(
    readonly kind: 'missing' | 'denied',
    reason: string,
  ) {
    super(reason);
  }
}

export async function startCapture(): Promise<Capture> {
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { sampleRate: 24000, channelCount: 1, echoCancellation: true, noiseSuppression: true },
    });
  } catch (e) {
    const name = (e as { name?: string })?.name ?? '';
    const missing = name === 'NotFoundError' || name === 'OverconstrainedError' || name === 'DevicesNotFoundError';
    throw new MicrophoneError(missing ? 'missing' : 'denied', e instanceof Error ? e.message || name : String(e));
  }
  const ctx = new AudioContext({ sampleRate: 24000 });
  const source = ctx.createMediaStreamSource(stream);
  const node = ctx.createScriptProcessor(4096, 1, 1);
  const blocks: Float32Array[] = [];
  node.onaudioprocess = (ev) => blocks.push(new Float32Array(ev.inputBuffer.getChannelData(0)));
  source.connect(node);
  node.connect(ctx.destination);
  let wav: Uint8Array | null = null;
  return {
    stop() {
      if (wav) return wav;
      node.onaudioprocess = null;
      source.disconnect();
      node.disconnect();
      void ctx.close();
      for (const track of stream.getTracks()) track.stop();
      wav = encodeWav(blocks, 24000);
      return wav;
    },
  };
}
