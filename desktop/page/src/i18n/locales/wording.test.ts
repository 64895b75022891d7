// The texts as a native reader meets them on screen: counted words, numbers,
// phrases built from a value and a word, language names inside sentences, and
// wordings that read wrong in one language.
import { describe, expect, it } from 'vitest';
import { lookup, texts } from '..';
import { LOCALE_CODES, loadLocale } from '.';
import { languageName, UI_LANGUAGES } from '../languages';
import { durationText } from '../../tasks/taskFacts';
import { engineLabel } from '../../voices/voiceDisplay';
import { cloneOffer } from '../../clone/rules';
import { importMenu } from '../../workspace/workspaceRules';
import { comboLabel } from '../../settings/settingsRules';
import { unsupportedMessage } from '../../generation/generate';
import { CATALOGUE, NO_MIRROR_CODE, shownModelError, speedSummary, summaryTexts } from '../../models/catalogue';

await Promise.all(LOCALE_CODES.map(loadLocale));

// Intl writes a blank inside numbers and before units as a no-break space
// (U+00A0) or a narrow one (U+202F); the expectations write a plain blank.
const plain = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');

describe('counted words', () => {
  it.each([
    ['en', 1, '1 character', '1 day', 'Missing voices for 1 cell'],
    ['en', 2, '2 characters', '2 days', 'Missing voices for 2 cells'],
    ['en', 5, '5 characters', '5 days', 'Missing voices for 5 cells'],
    ['en', 21, '21 characters', '21 days', 'Missing voices for 21 cells'],
    ['en', 22, '22 characters', '22 days', 'Missing voices for 22 cells'],
    ['ru', 1, '1 символ', '1 день', 'Не назначен голос: 1 абзац'],
    ['ru', 2, '2 символа', '2 дня', 'Не назначен голос: 2 абзаца'],
    ['ru', 5, '5 символов', '5 дней', 'Не назначен голос: 5 абзацев'],
    ['ru', 21, '21 символ', '21 день', 'Не назначен голос: 21 абзац'],
    ['ru', 22, '22 символа', '22 дня', 'Не назначен голос: 22 абзаца'],
    ['pl', 1, '1 znak', '1 dzień', 'Brak głosu: 1 akapit'],
    ['pl', 2, '2 znaki', '2 dni', 'Brak głosu: 2 akapity'],
    ['pl', 5, '5 znaków', '5 dni', 'Brak głosu: 5 akapitów'],
    ['pl', 21, '21 znaków', '21 dni', 'Brak głosu: 21 akapitów'],
    ['pl', 22, '22 znaki', '22 dni', 'Brak głosu: 22 akapity'],
  ])('%s at %i: %s, %s, %s', (code, n, characters, days, missing) => {
    const t = texts(code);
    expect(t.step2.characters(n)).toBe(characters);
    expect(t.cell.longTextWarning(n)).toBe(characters.replace('character', 'char'));
    expect(t.step2.durationUnits.day(n)).toBe(days);
    expect(t.toast.taskMissingVoice(n)).toBe(missing);
  });

  it.each([
    ['en', 1, 1, '1 Paragraph'],
    ['en', 12, 40, '12 / 40 Paragraphs'],
    ['ru', 21, 21, '21 абзац'],
    ['ru', 12, 22, '12 / 22 абзаца'],
    ['pl', 5, 5, '5 akapitów'],
    ['de', 1, 1, '1 Absatz'],
    ['fr', 1, 1, '1 paragraphe'],
    ['ja', 3, 3, '3 段落'],
    ['ko', 3, 3, '단락 3개'],
    ['tr', 2, 2, '2 paragraf'],
  ])('%s: the editor counts %i of %i paragraphs as "%s"', (code, loaded, total, want) => {
    expect(texts(code).editor.paragraphs(loaded, total)).toBe(want);
  });

  it.each([
    ['en', 3000, '2 days 2 hr'],
    ['ru', 3000, '2 дня 2 ч'],
    ['pl', 1440 * 5 + 60, '5 dni 1 godz.'],
    ['de', 1440, '1 Tag'],
    ['hi', 60, '1 घंटा'],
    ['hi', 120, '2 घंटे'],
  ])('%s: %i minutes read "%s"', (code, minutes, want) => {
    expect(durationText(minutes, texts(code).step2.durationUnits)).toBe(want);
  });

  it('uses 段落 as the counter of paragraphs in Japanese', () => {
    const t = texts('ja');
    for (const s of [t.toast.taskMissingVoice(3), t.toast.taskCellsFailed(3), t.toolbar.mergeLeavesOut(3)]) {
      expect(s).toContain('3 段落');
      expect(s).not.toContain('個');
    }
  });
});

describe('numbers', () => {
  it.each([
    ['en', '~0.83s per 1s audio', 'Estimated time (based on your hardware, RTF ~1.5)', '12,345 characters', '45%'],
    ['de', '~0,83 s pro 1 s Audio', 'Geschätzte Dauer (anhand der Hardware, RTF ~1,5)', '12.345 Zeichen', '45 %'],
    ['fr', '~0,83 s pour 1 s d’audio', 'Durée estimée (selon votre matériel, RTF ~1,5)', '12 345 caractères', '45 %'],
    ['es', '~0,83 s por 1 s de audio', 'Tiempo estimado (según tu hardware, RTF ~1,5)', '12.345 caracteres', '45 %'],
    ['ru', '~0,83 с на 1 с аудио', 'Ожидаемое время (по вашему оборудованию, RTF ~1,5)', '12 345 символов', '45 %'],
    ['pl', '~0,83 s na 1 s audio', 'Szacowany czas (na podstawie Twojego sprzętu, RTF ~1,5)', '12 345 znaków', '45%'],
    ['pt', '~0,83 s por 1 s de áudio', 'Tempo estimado (com base no hardware, RTF ~1,5)', '12 345 caracteres', '45%'],
    ['tr', '1 sn ses başına ~0,83 sn', 'Tahmini süre (donanımınıza göre, RTF ~1,5)', '12.345 karakter', '%45'],
  ])('%s writes "%s"', (code, speed, estimate, characters, percent) => {
    const t = texts(code);
    expect(plain(t.modelManager.speedFormat(0.83))).toBe(speed);
    expect(plain(t.step2.estimatedTime(1.5))).toBe(estimate);
    expect(plain(t.step2.characters(12345))).toBe(characters);
    expect(plain(t.editor.ocrDataDownloading(45))).toMatch(new RegExp(`${percent}$`));
  });

  it.each(LOCALE_CODES)('%s writes computed and fixed decimals with the same sign', (code) => {
    const t = texts(code).modelManager;
    const sign = (s: string) => s.match(/\d([.,])\d/)?.[1];
    const computed = sign(t.speedFormat(1.25));
    expect(sign(t.models['kokoro-82M'].speed)).toBe(computed);
    expect(sign(t.dictChineseSize)).toBe(computed);
  });
});

describe('one phrase per language, not a value and a word side by side', () => {
  it.each([
    ['en', 'Very low Memory', '~2 GB Memory'],
    ['de', 'Sehr wenig Speicher', '~2 GB Speicher'],
    ['fr', 'Très peu de mémoire', '~2 GB de mémoire'],
    ['es', 'Uso de memoria: muy bajo', 'Uso de memoria: ~2 GB'],
    ['ru', 'Очень мало памяти', '~2 GB памяти'],
    ['ja', 'メモリ使用量: とても少ない', 'メモリ使用量: ~2 GB'],
    ['ko', '메모리 사용량: 매우 적음', '메모리 사용량: ~2 GB'],
    ['zh', '内存占用：很低', '内存占用：~2 GB'],
    ['nl', 'Zeer weinig geheugen', '~2 GB geheugen'],
  ])('%s: the memory field reads "%s" and "%s"', (code, builtIn, size) => {
    const t = texts(code).modelManager;
    expect(t.memory(t.models.native.memory)).toBe(builtIn);
    expect(t.memory('~2 GB')).toBe(size);
  });

  it.each([
    ['en', 'Kokoro engine'],
    ['fr', 'Moteur Kokoro'],
    ['de', 'Kokoro-Engine'],
    ['es', 'Motor Kokoro'],
    ['ru', 'Движок Kokoro'],
    ['tr', 'Kokoro motoru'],
    ['th', 'เอนจิน Kokoro'],
  ])('%s: a voice card names its engine "%s"', (code, want) => {
    expect(engineLabel('kokoro', texts(code))).toBe(want);
  });
});

describe('language names inside sentences', () => {
  const offer = (code: string) => cloneOffer(texts(code), code, ['Ostrel']);

  it.each(UI_LANGUAGES.filter((l) => l.code !== 'en').map((l) => [l.code, l.native] as const))(
    '%s: the clone offer names the language as a sentence writes it, not as the list "%s"',
    (code, listed) => {
      const own = languageName(code, code);
      expect(offer(code)).toContain(own);
      if (own !== listed) expect(offer(code)).not.toContain(listed);
    },
  );

  it.each([
    ['fr', 'Ou activez Ostrel pour cloner en français.'],
    ['es', 'O activa Ostrel para clonar en español.'],
    ['ru', 'Или включите Ostrel, чтобы клонировать голос на своём языке (русский).'],
    ['pl', 'Możesz też włączyć Ostrel, aby klonować w swoim języku (polski).'],
    ['id', 'Atau aktifkan Ostrel untuk mengkloning dalam bahasa Indonesia.'],
  ])('%s reads "%s"', (code, want) => {
    expect(offer(code)).toBe(want);
  });

  it('offers alternatives with "or"', () => {
    expect(texts('en').voiceClone.readFallbackOrEnable(['Ostrel', 'Kokoro'], 'French')).toBe(
      'Or enable Ostrel or Kokoro to clone in French.',
    );
  });
});

describe('wordings that read wrong in one language', () => {
  it.each([
    ['en', ['Ostrel'], 'French', 'Ostrel supports French'],
    ['en', ['Ostrel', 'Kokoro'], 'French', 'Ostrel and Kokoro support French'],
    ['de', ['Ostrel'], 'Französisch', 'Ostrel unterstützt Französisch'],
    ['de', ['Ostrel', 'Kokoro'], 'Französisch', 'Ostrel und Kokoro unterstützen Französisch'],
    ['es', ['Ostrel', 'Kokoro'], 'francés', 'Ostrel y Kokoro admiten el idioma francés'],
    ['fr', ['Ostrel', 'Kokoro'], 'français', 'Langue prise en charge par Ostrel et Kokoro : français'],
    ['pl', ['Ostrel', 'Kokoro'], 'francuski', 'Język francuski obsługują: Ostrel i Kokoro'],
    ['ru', ['Ostrel'], 'французский', 'Язык французский поддерживает: Ostrel'],
  ])('%s: the models of %j that support %s', (code, models, language, want) => {
    expect(plain(texts(code).voiceLibrary.supportedByModels(models, language))).toBe(want);
  });

  it('French names the voice, then its language, and the text "en allemand"', () => {
    expect(texts('fr').generation.voiceMismatch('allemand', 'Emma', 'anglais')).toBe(
      'La voix « Emma » (anglais) ne prend pas en charge le texte en allemand. Choisissez une autre voix.',
    );
  });

  it('German calls the speech models TTS models and the elderly "Hohes Alter"', () => {
    const t = texts('de');
    for (const m of Object.values(t.modelManager.models)) expect(m.description ?? '').not.toMatch(/Sprachmodell/);
    expect(t.voiceDesign.lumra.ageElderly).toBe('Hohes Alter');
  });

  it.each([
    ['Kokoro', '한국어', 'Kokoro에서는 한국어를 지원하지 않습니다'],
    ['Kokoro', '영어', 'Kokoro에서는 영어를 지원하지 않습니다'],
    ['Ostrel', '힌디어', 'Ostrel에서는 힌디어를 지원하지 않습니다'],
  ])('Korean: %s and %s take the particle the word needs', (engine, language, want) => {
    expect(texts('ko').voiceLibrary.langNotSupported(engine, language)).toBe(want);
  });

  it.each([
    [1, '단락 #1로 이동'],
    [2, '단락 #2로 이동'],
    [3, '단락 #3으로 이동'],
    [10, '단락 #10으로 이동'],
  ])('Korean: paragraph %i reads "%s"', (n, want) => {
    expect(texts('ko').voicePanel.findParagraph(n)).toBe(want);
  });

  it('Korean: a feature that ends in a consonant takes 을, a file name keeps the paired form', () => {
    const t = texts('ko');
    expect(t.voiceDesign.supportedModelsTitle('음성 디자인')).toBe('음성 디자인을 지원하는 모델:');
    expect(t.voiceDesign.supportedModelsTitle('음성 미세 조정')).toBe('음성 미세 조정을 지원하는 모델:');
    expect(t.toast.reconvertSourceFileNotFound('notes.txt')).toContain('"notes.txt"을(를)');
  });

  it('Thai: a feature is named as an activity (การ...)', () => {
    const t = texts('th');
    expect(t.voiceDesign.unsupported('Linux', t.voiceDesign.tabDesign)).toBe('โมเดลปัจจุบัน "Linux" ไม่รองรับการออกแบบเสียง');
  });
});

describe('menus and keys in the interface language', () => {
  it.each([
    ['en', ['TXT', 'MD', 'PDF', 'DOCX', 'EPUB', 'PPTX', 'Subtitle', 'HTML', 'Script', 'Other']],
    ['de', ['TXT', 'MD', 'PDF', 'DOCX', 'EPUB', 'PPTX', 'Untertitel', 'HTML', 'Skript', 'Andere']],
    ['ja', ['TXT', 'MD', 'PDF', 'DOCX', 'EPUB', 'PPTX', '字幕', 'HTML', '台本', 'その他']],
    ['ru', ['TXT', 'MD', 'PDF', 'DOCX', 'EPUB', 'PPTX', 'Субтитры', 'HTML', 'Сценарий', 'Другое']],
    ['pl', ['TXT', 'MD', 'PDF', 'DOCX', 'EPUB', 'PPTX', 'Napisy', 'HTML', 'Scenariusz', 'Inne']],
    ['hi', ['TXT', 'MD', 'PDF', 'DOCX', 'EPUB', 'PPTX', 'उपशीर्षक', 'HTML', 'स्क्रिप्ट', 'अन्य']],
  ])('%s: the import menu reads %j', (code, labels) => {
    const menu = importMenu(texts(code));
    expect(menu.map((k) => k.label)).toEqual(labels);
    expect(menu.map((k) => k.kind)).toEqual([
      'txt',
      'md',
      'pdf',
      'docx',
      'epub',
      'pptx',
      'subtitle',
      'html',
      'script',
      'other',
    ]);
  });

  it.each([
    ['en', 'Shift+D', 'Shift+D'],
    ['en', 'Space', 'Space'],
    ['de', 'Shift+D', 'Umschalt+D'],
    ['de', 'Space', 'Leertaste'],
    ['de', 'Ctrl+Cmd+Alt+Shift+Enter', 'Strg+Cmd+Alt+Umschalt+Enter'],
    ['de', 'Shift++', 'Umschalt++'],
    ['fr', 'Shift+Space', 'Maj+Espace'],
    ['ja', 'Space', 'スペース'],
    ['ru', 'Ctrl+Space', 'Ctrl+Пробел'],
    ['pl', 'Space', 'Spacja'],
    ['hi', 'Space', 'स्पेस'],
  ])('%s: the combination "%s" shows as "%s"', (code, combo, want) => {
    expect(comboLabel(combo, texts(code).settings.keys)).toBe(want);
  });
});

describe('the refusal to download without a model mirror', () => {
  const refusal = `${NO_MIRROR_CODE}: no model mirror is configured: set its base URL in mirrors.json in the application data folder or in PELLAPP_MIRROR_HUGGINGFACE`;

  it.each(['en', ...LOCALE_CODES])('%s says where to set a download source, in the language', (code) => {
    const t = texts(code).modelManager;
    const shown = shownModelError(refusal, t);
    expect(shown).toBe(t.noMirror);
    expect(shown).toContain('mirrors.json');
    expect(shown).not.toMatch(/PELLAPP_|ERR_/);
    if (code !== 'en') expect(shown).not.toBe(texts('en').modelManager.noMirror);
  });

  it('shows other failures as they come', () => {
    const t = texts('de').modelManager;
    expect(shownModelError('download b.bin failed on all mirrors: HTTP 404', t)).toBe(
      'download b.bin failed on all mirrors: HTTP 404',
    );
  });
});

describe('a paragraph whose language cannot be told', () => {
  // The verdict of digits alone for a voice of one language.
  const verdict = { language: 'en', supported: false, detectedName: 'unknown' };

  it.each(['en', ...LOCALE_CODES])('%s says so in the language, naming no engine', (code) => {
    const shown = unsupportedMessage(texts(code), verdict);
    expect(shown).toBe(texts(code).generation.noLanguage);
    expect(shown).not.toMatch(/unknown|TTS/);
    if (code !== 'en') expect(shown).not.toBe(texts('en').generation.noLanguage);
  });
});

describe('a mismatch spoken with the language check off', () => {
  const verdict = {
    language: 'hu',
    supported: false,
    detectedName: 'Magyar',
    reason: 'voice_mismatch' as const,
    voiceEngine: 'System' as const,
    voiceName: 'Scotland',
    voiceLang: 'English',
  };

  it.each(['en', ...LOCALE_CODES])('%s says it is spoken anyway, not that it is refused', (code) => {
    const shown = unsupportedMessage(texts(code), verdict, true);
    expect(shown).toContain('Magyar');
    expect(shown).toContain('Scotland');
    expect(shown).not.toBe(unsupportedMessage(texts(code), verdict));
    if (code !== 'en') expect(shown).not.toBe(unsupportedMessage(texts('en'), verdict, true));
  });

  it('names the engine when no voice is named', () => {
    const engine = {
      language: 'en',
      supported: false,
      detectedName: 'Dutch',
      reason: 'engine_unsupported' as const,
      voiceEngine: 'Qwen3-TTS' as const,
    };
    expect(unsupportedMessage(texts('en'), engine, true)).toBe(
      'The text looks like Dutch, which "Qwen3-TTS" may not speak well. The language check is off, so it is spoken anyway.',
    );
  });
});

describe('sentences after a full-width stop', () => {
  const ids = CATALOGUE.map((e) => e.id);

  it.each(['ja', 'zh', 'zh-Hant'])('%s writes no blank after 。 in any text or speed summary', (code) => {
    const t = texts(code);
    const shown: string[] = [];
    const walk = (o: unknown): void => {
      if (typeof o === 'string') shown.push(o);
      else if (o && typeof o === 'object') Object.values(o).forEach(walk);
    };
    walk(t);
    for (const id of ids)
      for (const rtf of [0.5, 2, 5]) shown.push(speedSummary(id, rtf, summaryTexts(t.modelManager)));
    expect(shown.filter((s) => /[。！？] /.test(s))).toEqual([]);
  });

  it('keeps the blank between English sentences', () => {
    expect(speedSummary('ostrel', 0.5, summaryTexts(texts('en').modelManager))).toBe(
      'Solid quality, well-suited for multilingual use. Voice synthesis is fast on this device.',
    );
  });
});

describe('words a native reader expects', () => {
  it.each([
    ['de', 'modelManager.pendingBadge', 'Nicht heruntergeladen'],
    ['ru', 'nav.clone', 'Клонирование'],
  ])('%s: %s reads "%s"', (code, path, want) => {
    expect(lookup(texts(code), path)).toBe(want);
  });
});
