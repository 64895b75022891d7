// The cloning screen's pure rules: clone engines and language, preview
// sentences, the recording's WAV encoding and the messages for error codes.
import type { Dict } from '../i18n';
import { familyLabel, featureEngines, modelsLacking } from '../design/rules';
import { modelSupports } from '../library/rules';
import type { Manifest } from '../bridge/types';
import { languageName, UI_LANGUAGES } from '../i18n/languages';
import { pcm16ToWavBytes } from '../speech/audioEncoders';

export type CloneEngine = 'qwen3' | 'ostrel';

export interface CloneEngineEntry {
  param: CloneEngine;
  label: string;
  languages: string[];
}

/** Interface languages that can be clone languages: all but Norwegian. */
export const CLONE_LANGUAGES: readonly string[] = UI_LANGUAGES.map((l) => l.code).filter((c) => c !== 'nb');

/** One entry per engine family of the running engines that can clone, in the map's order. */
export function cloneEngines(engines: Record<string, string>, manifest: Manifest | null): CloneEngineEntry[] {
  const out: CloneEngineEntry[] = [];
  for (const id of featureEngines(engines, manifest, 'clone')) {
    const param: CloneEngine | null = id.startsWith('qwen3') ? 'qwen3' : id.startsWith('ostrel') ? 'ostrel' : null;
    if (!param || out.some((e) => e.param === param)) continue;
    out.push({ param, label: familyLabel(id), languages: manifest?.models?.[id]?.languages ?? [] });
  }
  return out;
}

/** Labels of the running models that cannot clone, for the unsupported notice. */
export function enginesLackingClone(
  engines: Record<string, string>,
  manifest: Manifest | null,
  native: string,
): string {
  return modelsLacking(engines, manifest, 'clone', native);
}

/** The interface language when some clone engine speaks it, else English. */
export function cloneLanguage(ui: string, entries: readonly CloneEngineEntry[]): string {
  if (CLONE_LANGUAGES.includes(ui) && entries.some((e) => modelSupports(e.languages, ui))) return ui;
  return 'en';
}

/** The clone engines that speak the clone language. */
export function cloneCandidates(entries: readonly CloneEngineEntry[], lang: string): CloneEngineEntry[] {
  return entries.filter((e) => modelSupports(e.languages, lang));
}

/** The labels of the combined entry, in the order the clone runs: Qwen3, then Ostrel. */
export function bothLabels(candidates: readonly CloneEngineEntry[]): [string, string] {
  const q = candidates.find((c) => c.param === 'qwen3')?.label ?? 'Qwen3';
  const o = candidates.find((c) => c.param === 'ostrel')?.label ?? 'Ostrel';
  return [q, o];
}

/** Manifest models that can clone and speak the language (for the "enable" note). */
export function cloneModelsFor(
  manifest: Manifest | null,
  lang: string,
  runsHere: (id: string) => boolean = () => true,
): string[] {
  if (!manifest?.models) return [];
  return Object.entries(manifest.models)
    .filter(([id, m]) => m.features?.clone !== false && modelSupports(m.languages, lang) && runsHere(id))
    .map(([id, m]) => m.label ?? id);
}

/**
 * The note's offer to enable one of `models` to clone in the interface language,
 * which it names as a sentence of that language writes it ("français", not the
 * settings list's "Français").
 */
export function cloneOffer(t: Dict, ui: string, models: readonly string[]): string {
  return t.voiceClone.readFallbackOrEnable(models, languageName(ui, ui));
}

/** Engine label of a progress event. */
export function progressLabel(engine: string): string {
  if (engine === 'qwen3') return 'Qwen3-TTS';
  if (engine === 'ostrel') return 'Ostrel';
  return engine;
}

const PREVIEWS: Record<string, { qwen3: string; ostrel: string }> = {
  en: {
    qwen3: 'The sun shines on the windowsill, a gentle breeze blows softly. Today is a beautiful day.',
    ostrel: 'Take a moment to listen to the sounds of nature. Tall trees sway gently in the wind.',
  },
  zh: {
    qwen3: '阳光洒在窗台上，微风轻轻吹过。今天是美好的一天。',
    ostrel: '花一点时间聆听大自然的声音。高大的树木在风中轻轻摇曳。',
  },
  'zh-Hant': {
    qwen3: '陽光灑在窗台上，微風輕輕吹過。今天是美好的一天。',
    ostrel: '花一點時間聆聽大自然的聲音。高大的樹木在風中輕輕搖曳。',
  },
  ja: {
    qwen3: '窓辺に日が差し、やさしい風がそっと吹いています。今日はすてきな一日です。',
    ostrel: '少し立ち止まって、自然の音に耳を傾けてみましょう。高い木々が風にそっと揺れています。',
  },
  ko: {
    qwen3: '창가에 햇살이 비치고 부드러운 바람이 살며시 붑니다. 오늘은 아름다운 날입니다.',
    ostrel: '잠시 자연의 소리에 귀를 기울여 보세요. 키 큰 나무들이 바람에 살랑살랑 흔들립니다.',
  },
  fr: {
    qwen3: 'Le soleil brille sur le rebord de la fenêtre, une douce brise souffle. Aujourd’hui est une belle journée.',
    ostrel: 'Prenez un moment pour écouter les sons de la nature. Les grands arbres se balancent doucement au vent.',
  },
  de: {
    qwen3: 'Die Sonne scheint auf die Fensterbank, eine sanfte Brise weht. Heute ist ein wunderschöner Tag.',
    ostrel: 'Nimm dir einen Moment, um den Klängen der Natur zu lauschen. Hohe Bäume wiegen sich sanft im Wind.',
  },
  es: {
    qwen3: 'El sol brilla en el alféizar y sopla una brisa suave. Hoy es un día precioso.',
    ostrel:
      'Tómate un momento para escuchar los sonidos de la naturaleza. Los árboles altos se mecen suavemente con el viento.',
  },
  pt: {
    qwen3: 'O sol brilha no parapeito da janela e uma brisa suave sopra. Hoje é um lindo dia.',
    ostrel: 'Reserve um momento para ouvir os sons da natureza. As árvores altas balançam suavemente ao vento.',
  },
  it: {
    qwen3: 'Il sole splende sul davanzale e soffia una brezza leggera. Oggi è una bellissima giornata.',
    ostrel: 'Prenditi un momento per ascoltare i suoni della natura. Gli alberi alti ondeggiano dolcemente nel vento.',
  },
  ru: {
    qwen3: 'Солнце светит на подоконник, дует лёгкий ветерок. Сегодня прекрасный день.',
    ostrel: 'Остановитесь на мгновение и прислушайтесь к звукам природы. Высокие деревья мягко качаются на ветру.',
  },
  nl: {
    qwen3: 'De zon schijnt op de vensterbank en er waait een zacht briesje. Vandaag is een prachtige dag.',
    ostrel: 'Neem even de tijd om naar de geluiden van de natuur te luisteren. Hoge bomen wiegen zacht in de wind.',
  },
  hi: {
    qwen3: 'खिड़की पर धूप चमक रही है, हल्की हवा धीरे से बह रही है। आज एक सुंदर दिन है।',
    ostrel: 'एक पल रुककर प्रकृति की आवाज़ें सुनिए। ऊँचे पेड़ हवा में धीरे-धीरे झूम रहे हैं।',
  },
  pl: {
    qwen3: 'Słońce świeci na parapet, wieje łagodny wiatr. Dziś jest piękny dzień.',
    ostrel: 'Poświęć chwilę, by posłuchać odgłosów natury. Wysokie drzewa łagodnie kołyszą się na wietrze.',
  },
  sv: {
    qwen3: 'Solen skiner på fönsterbrädan och en mild bris blåser. I dag är en vacker dag.',
    ostrel: 'Ta en stund och lyssna på naturens ljud. Höga träd gungar sakta i vinden.',
  },
  da: {
    qwen3: 'Solen skinner på vindueskarmen, og en mild brise blæser. I dag er en smuk dag.',
    ostrel: 'Tag et øjeblik til at lytte til naturens lyde. Høje træer svajer blidt i vinden.',
  },
  tr: {
    qwen3: 'Güneş pencere pervazına vuruyor, hafif bir esinti esiyor. Bugün çok güzel bir gün.',
    ostrel: 'Doğanın seslerini dinlemek için bir an durun. Uzun ağaçlar rüzgârda hafifçe sallanıyor.',
  },
  id: {
    qwen3: 'Matahari bersinar di ambang jendela, angin sepoi bertiup lembut. Hari ini adalah hari yang indah.',
    ostrel: 'Luangkan waktu sejenak untuk mendengarkan suara alam. Pohon-pohon tinggi bergoyang lembut ditiup angin.',
  },
  th: {
    qwen3: 'แสงแดดส่องลงบนขอบหน้าต่าง สายลมอ่อนพัดผ่านเบาๆ วันนี้เป็นวันที่สวยงาม',
    ostrel: 'ใช้เวลาสักครู่ฟังเสียงของธรรมชาติ ต้นไม้สูงโยกไหวเบาๆ ตามสายลม',
  },
};

/** The preview sentences sent with a clone, as JSON text with "qwen3" then "ostrel". */
export function previewTexts(lang: string): string {
  const p = PREVIEWS[lang] ?? PREVIEWS.en;
  return JSON.stringify({ qwen3: p.qwen3 || PREVIEWS.en.qwen3, ostrel: p.ostrel || PREVIEWS.en.ostrel });
}

/** 16-bit PCM mono WAV at the given rate of the recorded blocks, in order; a sample that is not a number is silence. */
export function encodeWav(blocks: readonly Float32Array[], rate = 24000): Uint8Array {
  const frames = blocks.reduce((n, b) => n + b.length, 0);
  const pcm = new Int16Array(frames);
  let at = 0;
  for (const b of blocks) {
    for (let i = 0; i < b.length; i++) {
      const s = Math.max(-1, Math.min(1, Number.isFinite(b[i]) ? b[i] : 0));
      pcm[at++] = Math.trunc(s < 0 ? s * 32768 : s * 32767);
    }
  }
  return pcm16ToWavBytes(pcm, rate);
}

/** The message for an answer: its code's text, else its error, else the default. */
export function cloneMessage(t: Dict, code: string | undefined, error: string | undefined): string {
  const byCode = code ? t.voiceClone.errors[code] : undefined;
  return byCode || error || t.voiceClone.defaultError;
}

/** The value reported for a partial clone: "engine:reason", or the engine alone. */
export function partialValue(partial: string, reason: string | undefined): string {
  return reason ? `${partial}:${reason}` : partial;
}
