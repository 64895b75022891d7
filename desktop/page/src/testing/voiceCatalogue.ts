// The system voices exactly as the speech server offers them, from the list
// its own tests check against its answer (vocald/tests/fixtures), and the
// sentences of each voice's language that the language check is tested with.
import { readFileSync } from 'node:fs';

export interface CatalogueVoice {
  voice_key: string;
  language: string;
  name: string;
}

export function catalogueVoices(): CatalogueVoice[] {
  const url = new URL('../../../../vocald/tests/fixtures/native_voices.json', import.meta.url);
  return JSON.parse(readFileSync(url, 'utf8')) as CatalogueVoice[];
}

/**
 * Sentences by the voices they are in the language of: a key is a language
 * part of voice keys ("sr" for "system:sr:Serbian", "en" for every
 * "system:en_…" voice, "zh_latn_pinyin") or a whole voice key. Real sentences
 * of the translation catalogues the system installs where there are any,
 * else written for the check.
 */
export function voiceSentences(): Record<string, string[]> {
  const url = new URL('../speech/languageCheck.sentences.json', import.meta.url);
  return JSON.parse(readFileSync(url, 'utf8')) as Record<string, string[]>;
}

/** The part of a system voice key between "system:" and the name. */
export function keyLanguagePart(voiceKey: string): string {
  const rest = voiceKey.slice('system:'.length);
  const colon = rest.indexOf(':');
  return colon >= 0 ? rest.slice(0, colon) : rest;
}

/** The corpus keys whose sentences are in the language of a voice. */
export function sentenceKeysOf(voiceKey: string, corpus: Record<string, string[]>): string[] {
  const part = keyLanguagePart(voiceKey);
  return Object.keys(corpus).filter((k) => k === voiceKey || k === part || part.startsWith(`${k}_`));
}
