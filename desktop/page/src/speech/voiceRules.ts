// Small shared rules of every caller of synthesis: voice keys, engine
// readiness and voice previews.
import { toast } from 'sonner';
import { takeLock, lockChannel, lockLabel, type LockHandle } from '../shared/generationLock';
import { player } from '../shared/audioPlayer';
import { t } from '../i18n';
import { generateCellAudio } from './streamClient';
import { concatChunks, pcmToWavBlob, SAMPLE_RATE } from './audioEncoders';
import { NARRATOR, type Cell, type FileData } from '../bridge/types';
import { speakingRole } from './narrator';

/**
 * The voice a cell is spoken with: its script role's voice in script mode (the
 * narrator's, named or not, for a role the script lacks), else its own.
 */
export function resolveVoiceKey(
  cell: Pick<Cell, 'role' | 'voiceParams'>,
  file: Pick<FileData, 'mode' | 'roles'> | null | undefined,
): string {
  if (file?.mode === 'script' && file.roles && file.roles.length > 0) {
    const role = speakingRole(file.roles, cell.role || NARRATOR) ?? speakingRole(file.roles, NARRATOR);
    return role?.voiceKey ?? '';
  }
  return cell.voiceParams?.voiceKey ?? '';
}

export function isEngineReady(engine: string, engines: Record<string, string> | null | undefined): boolean {
  if (!engine || !engines) return false;
  for (const [k, v] of Object.entries(engines)) {
    if ((k === engine || k.startsWith(engine + '-')) && v === 'ok') return true;
  }
  return false;
}

const KNOWN_ENGINES = new Set(['system', 'qwen3', 'kokoro', 'ostrel']);

/** The engine that speaks a voice key: its prefix when known, else qwen3. */
export function engineOfKey(voiceKey: string): string {
  const i = voiceKey.indexOf(':');
  const prefix = i >= 0 ? voiceKey.slice(0, i) : '';
  return KNOWN_ENGINES.has(prefix) ? prefix : 'qwen3';
}

export interface PreviewFields {
  has_preview?: boolean;
  preview_url?: string;
  preview_exists?: boolean;
}

export type PreviewKind =
  { kind: 'play'; url: string } | { kind: 'unavailable' } | { kind: 'none' } | { kind: 'onDemand' };

export function previewKind(v: PreviewFields, onDemand = true): PreviewKind {
  if (!v.has_preview) return onDemand ? { kind: 'onDemand' } : { kind: 'none' };
  if (v.preview_url) return { kind: 'play', url: v.preview_url };
  if (v.preview_exists) return { kind: 'unavailable' };
  return { kind: 'none' };
}

export const PREVIEW_TEXTS: Record<string, string> = {
  zh: '你好，这是我的声音。希望你喜欢这个声音的效果。',
  en: 'Hello, this is my voice. I hope you enjoy listening to it.',
  ja: 'こんにちは、これは私の声です。気に入っていただけると嬉しいです。',
  ko: '안녕하세요, 이것은 제 목소리입니다. 마음에 드셨으면 좋겠습니다.',
  de: 'Hallo, das ist meine Stimme. Ich hoffe, sie gefällt Ihnen.',
  fr: "Bonjour, voici ma voix. J'espère qu'elle vous plaira.",
  es: 'Hola, esta es mi voz. Espero que te guste escucharla.',
  it: 'Ciao, questa è la mia voce. Spero che ti piaccia ascoltarla.',
  pt: 'Olá, esta é a minha voz. Espero que goste de a ouvir.',
  ru: 'Здравствуйте, это мой голос. Надеюсь, он вам понравится.',
  nl: 'Hallo, dit is mijn stem. Ik hoop dat je er graag naar luistert.',
  hi: 'नमस्ते, यह मेरी आवाज़ है। आशा है कि आपको यह पसंद आएगी।',
  pl: 'Cześć, to jest mój głos. Mam nadzieję, że ci się spodoba.',
  sv: 'Hej, det här är min röst. Jag hoppas att du tycker om den.',
  da: 'Hej, det her er min stemme. Jeg håber, du kan lide den.',
  nb: 'Hei, dette er stemmen min. Jeg håper du liker den.',
  tr: 'Merhaba, bu benim sesim. Umarım dinlemekten hoşlanırsınız.',
  id: 'Halo, ini suara saya. Semoga Anda suka mendengarnya.',
  th: 'สวัสดี นี่คือเสียงของฉัน หวังว่าคุณจะชอบนะ',
};

export function previewText(lang: string | undefined): string {
  const k = (lang ?? '').slice(0, 2).toLowerCase();
  return PREVIEW_TEXTS[k] ?? PREVIEW_TEXTS.en;
}

/** The preview lock: answers the handle, or shows the refusal and answers null. */
export function takePreviewLock(): LockHandle | null {
  const h = takeLock('preview');
  if (h) return h;
  const L = t();
  const busy = lockChannel() ?? 'preview';
  toast.info(L.generation.locked(lockLabel(busy, L.generation.channelLabel)));
  return null;
}

/** Readiness of a voice's engine; shows the warning (with "Enable Model" when possible) when not ready. */
export function checkPreviewReady(
  voiceKey: string,
  engines: Record<string, string>,
  openModelManager?: () => void,
): boolean {
  const engine = engineOfKey(voiceKey);
  if (isEngineReady(engine, engines)) return true;
  const L = t();
  toast.warning(L.generation.engineNotReady(engine), {
    action: openModelManager ? { label: L.generation.enableModel, onClick: openModelManager } : undefined,
  });
  return false;
}

/** Synthesises the preview sample of a voice; null when no audio came. */
export async function generatePreviewBlob(
  voiceKey: string,
  lang: string | undefined,
  signal?: AbortSignal,
): Promise<Blob | null> {
  const res = await generateCellAudio({ text: previewText(lang), voiceKey, signal });
  if (res.totalSamples === 0) return null;
  return pcmToWavBlob(concatChunks(res.chunks), SAMPLE_RATE);
}

/**
 * Plays a generated preview through the shared player only while `stillWanted`
 * holds and the caller still owns the player; otherwise the object is dropped.
 */
export function playGeneratedPreview(
  blob: Blob,
  owner: string,
  stillWanted: () => boolean,
  onEnd?: () => void,
): boolean {
  if (!stillWanted() || player.getState().owner !== owner) return false;
  const url = URL.createObjectURL(blob);
  player.play(url, owner, { releaseWhenDone: true, onEnd, onError: onEnd });
  return true;
}

export interface OnDemandPreview {
  /** The caller's owner id in the shared player. */
  owner: string;
  voiceKey: string;
  /** The voice's language, choosing the sample text. */
  lang?: string;
  engines: Record<string, string>;
  /** Whether the caller is still on screen. */
  isActive: () => boolean;
  setGenerating: (on: boolean) => void;
  openModelManager?: () => void;
  signal?: AbortSignal;
}

const previewRequests = new Map<string, number>();

/**
 * Generates and plays a voice's sample on demand: stop the caller's own audio,
 * check the engine, take the preview lock, generate, and play only while this
 * request is still the caller's latest. The lock is always given back.
 * Answers whether audio started.
 */
export async function playOnDemandPreview(p: OnDemandPreview): Promise<boolean> {
  player.stopIfOwner(p.owner);
  if (!checkPreviewReady(p.voiceKey, p.engines, p.openModelManager)) return false;
  const lock = takePreviewLock();
  if (!lock) return false;
  const req = (previewRequests.get(p.owner) ?? 0) + 1;
  previewRequests.set(p.owner, req);
  const current = () => previewRequests.get(p.owner) === req;
  p.setGenerating(true);
  // The preview replaces whatever plays; audio started elsewhere meanwhile wins over it.
  player.claim(p.owner);
  try {
    const blob = await generatePreviewBlob(p.voiceKey, p.lang, p.signal);
    if (!blob || !current() || !p.isActive()) return false;
    return playGeneratedPreview(blob, p.owner, () => current() && p.isActive());
  } catch (e) {
    console.warn('[preview] generation failed', e);
    return false;
  } finally {
    lock.release();
    if (current()) p.setGenerating(false);
  }
}
