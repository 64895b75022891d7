import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  detectLanguage,
  detectText,
  engineLanguages,
  kokoroVoiceLang,
  langDisplayName,
  systemVoiceLang,
  languageIdentifierReady,
  statisticalIdentifier,
} from './languageCheck';
import { stripMarkdown } from './spokenText';
import { seedManifest } from '../testing/seeds';
import { catalogueVoices, keyLanguagePart, sentenceKeysOf, voiceSentences } from '../testing/voiceCatalogue';

beforeAll(() => languageIdentifierReady());

const MANIFEST = {
  models: {
    'qwen3-tts-0.6b': { languages: ['zh', 'en', 'ja', 'ko', 'de', 'fr', 'ru', 'pt', 'es', 'it'] },
    'qwen3-tts-1.7b': { languages: ['zh', 'en'] },
    'kokoro-82M': { languages: ['en', 'es', 'fr', 'hi', 'it', 'ja', 'pt', 'zh'] },
    ostrel: { languages: ['en', 'nl', 'fr', 'de', 'sw'] },
  },
};

const DUTCH =
  'De kinderen speelden de hele middag in de tuin terwijl hun ouders op het terras zaten en koffie dronken. Later gingen ze samen naar het strand.';
const ENGLISH =
  'The children played in the garden all afternoon while their parents sat on the terrace drinking coffee.';

beforeEach(async () => {
  await seedManifest(MANIFEST);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('detection', () => {
  it.each([
    ['Korean in Hangul', '안녕하세요, 오늘 날씨가 정말 좋네요.', 'ko'],
    ['Japanese with mostly kanji', '東京都庁舎は新宿区にある高層建築です。', 'ja'],
    ['Chinese', '今天天气很好，我们去公园散步吧。', 'zh'],
    ['Cyrillic with ё', 'Ещё один день прошёл.', 'ru'],
    ['Cyrillic with і only', 'Він пішов додому і спав.', 'uk'],
    ['Cyrillic with ї', 'Україна має їжу.', 'uk'],
    ['Belarusian ў', 'Добры дзень, як ў вас справы.', 'be'],
    ['Serbian ј', 'Јутро је било лепо.', 'sr'],
  ])('%s -> %s, certain', (_n, text, iso) => {
    expect(detectText(text)).toEqual({ iso, certain: true, confidence: 1 });
  });

  it('never calls Han plus one hangul syllable Chinese by the script rule', () => {
    expect(detectText('我们今天去公园散步吧好不好呢한', () => [])).toEqual({
      iso: null,
      certain: false,
      confidence: 0,
    });
  });

  it('has no language for digits and punctuation', () => {
    expect(detectText('123, 456! ... 789?')).toEqual({ iso: null, certain: false, confidence: 0 });
    expect(detectText('   ')).toEqual({ iso: null, certain: false, confidence: 0 });
  });

  it('asks the statistical identifier for Latin text', () => {
    const d = detectText(DUTCH);
    expect(d.iso).toBe('nl');
    expect(d.certain).toBe(true);
    expect(detectText(ENGLISH).iso).toBe('en');
  });

  // The identifier's accuracy is relative: its first language wins each piece whole.
  it('maps Norwegian "no" to "nb"; only a long text is certain by the identifier alone', () => {
    const norwegian = () => [{ lang: 'no', accuracy: 0.3 }];
    expect(detectText('Hei på deg', norwegian)).toEqual({ iso: 'nb', certain: false, confidence: 1 });
    expect(detectText('Dette er en ganske lang setning med mange ord i seg her', norwegian)).toMatchObject({
      iso: 'nb',
      certain: true,
    });
    expect(detectText('Bonjour', () => [{ lang: 'fr', accuracy: 0.6 }])).toMatchObject({ iso: 'fr', certain: false });
  });

  // Punctuation stays out of the identification: the identifier reads "|" as Devanagari's danda.
  it.each([
    ['a line after a pipe', '| this line starts with a pipe but is just prose.', 'en', 'system:en_US:Alex'],
    ['a short line after a pipe', '| English sentence', 'en', 'system:en_US:Alex'],
    ['a menu', 'Home | About | Contact', 'en', 'kokoro:af_bella'],
    ['two words around pipes', 'a || b', 'en', 'system:en_US:Alex'],
    ['French with its own marks', "« L'homme qu'il a vu est parti ! »", 'fr', 'kokoro:ff_siwis'],
    ['Hindi with its danda', 'मैं घर जा रहा हूँ। वह स्कूल गया।', 'hi', 'kokoro:hf_alpha'],
  ])('%s is judged by its words: %s -> %s', (_n, text, iso, voice) => {
    expect(detectText(text).iso).toBe(iso);
    expect(detectLanguage(text, voice)).toMatchObject({
      supported: true,
      detectedName: langDisplayName(iso),
    });
  });

  it('only guesses English, without certainty, for mostly Latin text without candidates', () => {
    expect(detectText('xyzzy plugh', () => [])).toEqual({ iso: 'en', certain: false, confidence: 0 });
  });

  it('logs each detection', () => {
    detectText('안녕하세요');
    expect(console.log).toHaveBeenCalledWith('[TTS][lang-detect] iso=ko certain=true confidence=1 text="안녕하세요"');
  });
});

describe('voice languages', () => {
  it.each([
    ['kokoro:af_bella', 'en'],
    ['kokoro:bm_george', 'en'],
    ['kokoro:zf_xiaoxiao', 'zh'],
    ['kokoro:xx_new', null],
    ['qwen3:Vivian', null],
  ])('kokoro %s -> %s', (key, lang) => expect(kokoroVoiceLang(key)).toBe(lang));

  it.each([
    ['system:en_US:Alex', 'en'],
    ['system:FR_fr', 'fr'],
    ['system:de', 'de'],
    ['system:', null],
  ])('system %s -> %s', (key, lang) => expect(systemVoiceLang(key)).toBe(lang));

  it('unites the languages of the engine models', () => {
    expect([...engineLanguages('qwen3')!].sort()).toEqual(['de', 'en', 'es', 'fr', 'it', 'ja', 'ko', 'pt', 'ru', 'zh']);
    expect(engineLanguages('nothing')).toBeNull();
    expect(engineLanguages('qwen3', null)).toBeNull();
  });

  it('names languages in the interface language', () => {
    expect(langDisplayName('fr')).toBe('French');
    expect(langDisplayName('fr', 'de')).toBe('Französisch');
    expect(langDisplayName('not a code!')).toBe('not a code!');
  });
});

describe('verdict', () => {
  it('passes a Korean sentence for a Korean-less Kokoro voice only as a mismatch', () => {
    const v = detectLanguage('안녕하세요, 오늘 날씨가 정말 좋네요.', 'kokoro:af_bella');
    expect(v).toEqual({
      language: 'ko',
      supported: false,
      detectedName: 'Korean',
      reason: 'voice_mismatch',
      voiceEngine: 'Kokoro',
      voiceName: 'af_bella',
      voiceLang: 'English',
    });
  });

  it('names a system voice by the part after the last colon', () => {
    const v = detectLanguage(DUTCH, 'system:en_US:Samantha');
    expect(v).toMatchObject({
      supported: false,
      reason: 'voice_mismatch',
      voiceEngine: 'System',
      voiceName: 'Samantha',
      language: 'nl',
    });
  });

  it.each([
    ['kokoro:af_bella', { language: 'en', supported: false, detectedName: 'unknown' }],
    ['system:en_US:Alex', { language: 'en', supported: false, detectedName: 'unknown' }],
    ['qwen3:Vivian', { language: 'en', supported: true, detectedName: 'English' }],
    ['ostrel:anna', { language: 'en', supported: true, detectedName: 'English' }],
  ])('digits only with %s', (key, want) => {
    expect(detectLanguage('12 34 56', key)).toEqual(want);
  });

  it('lets an uncertain short French phrase pass an English Kokoro voice, sent as French', () => {
    expect(detectLanguage('Bonjour à tous', 'kokoro:af_bella', 'en', () => [{ lang: 'fr', accuracy: 0.3 }])).toEqual({
      language: 'fr',
      supported: true,
      detectedName: 'French',
    });
  });

  it('refuses a long Dutch text for a designed voice and would send it as English', () => {
    expect(detectLanguage(DUTCH, 'designed:abc')).toEqual({
      language: 'en',
      supported: false,
      detectedName: 'Dutch',
      reason: 'engine_unsupported',
      voiceEngine: 'Qwen3-TTS',
    });
  });

  it('accepts Dutch for an Ostrel voice by the Ostrel languages', () => {
    expect(detectLanguage(DUTCH, 'ostrel:anna')).toEqual({ language: 'nl', supported: true, detectedName: 'Dutch' });
  });

  it('judges a Kokoro voice with an unknown letter by the Qwen3 languages', () => {
    expect(detectLanguage(DUTCH, 'kokoro:xm_new')).toMatchObject({
      supported: false,
      reason: 'engine_unsupported',
      voiceEngine: 'Qwen3-TTS',
    });
    expect(detectLanguage(ENGLISH, 'kokoro:xm_new')).toMatchObject({ supported: true, language: 'en' });
  });

  it('sends an uncertain unsupported language as English but lets it pass', () => {
    expect(detectLanguage('Habari yako', 'qwen3:Vivian', 'en', () => [{ lang: 'sw', accuracy: 0.25 }])).toMatchObject({
      supported: true,
      language: 'en',
    });
  });

  // Headings the identifier has no candidate for: a voice of their language speaks them in that language.
  it.each([
    ['Koniec', 'system:pl_PL:Zosia', 'pl'],
    ['Epilog', 'system:pl_PL:Zosia', 'pl'],
    ['Prolog', 'system:pl_PL:Zosia', 'pl'],
    ['Bibliografia', 'system:pl_PL:Zosia', 'pl'],
    ['Mamo!', 'system:pl_PL:Zosia', 'pl'],
    ['Halo?', 'system:pl_PL:Zosia', 'pl'],
    ['Kapitel 1', 'system:de_DE:Anna', 'de'],
    ['Ende', 'system:de_DE:Anna', 'de'],
    ['Fin', 'system:fr_FR:Thomas', 'fr'],
    ['Fin', 'kokoro:ff_siwis', 'fr'],
    ['Chapitre 1', 'kokoro:ff_siwis', 'fr'],
  ])('lets the heading %s pass %s, sent as %s', (text, voice, lang) => {
    expect(detectLanguage(text, voice, 'pl')).toEqual({
      language: lang,
      supported: true,
      detectedName: langDisplayName(lang, 'pl'),
    });
  });

  it.each([
    ['a long English text on a Polish voice', ENGLISH, 'system:pl_PL:Zosia', 'en'],
    ['a Polish sentence on an English voice', 'Dzień dobry, jak się masz?', 'kokoro:af_bella', 'pl'],
    ['Cyrillic on an English voice', 'Ещё один день прошёл.', 'system:en_US:Alex', 'ru'],
  ])('still refuses %s', (_n, text, voice, lang) => {
    expect(detectLanguage(text, voice)).toMatchObject({ supported: false, reason: 'voice_mismatch', language: lang });
  });

  // Lines and the voices they are checked for: what is spoken in the voice's
  // language, and what stays refused.
  const POLISH =
    'Dzieci bawiły się w ogrodzie przez całe popołudnie, a ich rodzice siedzieli na tarasie i pili kawę. ' +
    'Wieczorem wszyscy poszli razem nad morze.';
  it.each([
    // Reference lines of a few short words, on their own language's voice.
    ['system:es:Spanish', 'Véase cap. XII, pág. 45 y ss.', 'es'],
    ['system:es:Spanish', 'Cf. pág. 12.', 'es'],
    ['system:es:Spanish', 'Ibíd., pág. 7.', 'es'],
    ['system:es:Spanish', 'Op. cit., pág. 12.', 'es'],
    ['kokoro:ef_dora', 'Véase cap. XII, pág. 45 y ss.', 'es'],
    ['system:de:German', 'Vgl. Kap. XII, S. 45 ff.', 'de'],
    ['system:de:German', 'Anm. d. Übers.', 'de'],
    // Headings in kanji alone on a Japanese voice.
    ['system:ja:Japanese', '第一章', 'ja'],
    ['system:ja:Japanese', '終', 'ja'],
    ['kokoro:jf_alpha', '第十二章　別れ', 'ja'],
    // A Chinese sentence quoting an English title.
    ['system:zh:Chinese_(Mandarin)', '推荐阅读《Thinking, Fast and Slow》，值得一读。', 'zh'],
  ])('%s speaks %j as %s', (voice, line, lang) => {
    expect(detectLanguage(stripMarkdown(line), voice, 'en')).toEqual({
      language: lang,
      supported: true,
      detectedName: langDisplayName(lang),
    });
  });

  it.each([
    ['system:pl_PL:Zosia', ENGLISH, 'en'],
    ['system:en_US:Alex', POLISH, 'pl'],
    ['kokoro:af_bella', 'Dzień dobry, jak się masz?', 'pl'],
    ['system:en_US:Alex', 'Ещё один день прошёл.', 'ru'],
    ['system:en_US:Alex', 'Дом, сад, лес.', 'ru'],
    ['system:zh:Chinese_(Mandarin)', '東京都庁舎は新宿区にある高層建築です。', 'ja'],
    ['system:zh:Chinese_(Mandarin)', 'Recommended reading: Thinking, Fast and Slow (推荐).', 'en'],
    ['system:ja:Japanese', '안녕하세요, 오늘 날씨가 정말 좋네요.', 'ko'],
  ])('%s still refuses %j as %s', (voice, line, lang) => {
    const v = detectLanguage(stripMarkdown(line), voice, 'en', (t) =>
      // Short Cyrillic without a letter of its own: what the identifier says, unchanged.
      t === 'Дом сад лес' ? [{ lang: 'ru', accuracy: 1 }] : statisticalIdentifier(t),
    );
    expect(v).toMatchObject({ supported: false, reason: 'voice_mismatch', language: lang });
  });

  it('sends a heading without candidates as English to an engine that has no voice language', () => {
    expect(detectLanguage('Koniec', 'qwen3:Vivian')).toEqual({
      language: 'en',
      supported: true,
      detectedName: 'English',
    });
    expect(detectLanguage('Koniec', 'ostrel:anna', 'en', () => [])).toMatchObject({ supported: true, language: 'en' });
  });

  it('gives display names in the interface language', () => {
    expect(detectLanguage(DUTCH, 'designed:abc', 'fr').detectedName).toBe('néerlandais');
  });
});

// Real text nobody wrote for the check: paragraphs of the README and NEWS files
// Debian packages ship, and sentences of Debian's translation catalogues. Each
// is spoken by a system voice of its language.
describe('real text on its own voice', () => {
  const FESTIVAL = [
    'This directory contains the Festival Speech Synthesis System, developed at CSTR, University of Edinburgh. ' +
      'The project was originally started by Alan W Black and Paul Taylor but many others have been involved ' +
      '(see ACKNOWLEDGEMENTS file for full list).',
    'Festival should run on any standard Unix platform. It has already run on Solaris, SunOS, Linux and FreeBSD. ' +
      'It requires a C++ compiler (GCC 2.7.2, 2.8.1, 2.95.[123], 3.2.3 3.3.2 RedHat "gcc-2.96", gcc 3.3, gcc 4.4.x ' +
      'and gcc-4.5.x, gcc-6.2.0 are our standard compilers) to install.',
    'Keep abreast of Festival News by regularly checking the Festival homepage http://www.cstr.ed.ac.uk/projects/festival/ ' +
      'or the US site http://festvox.org/festival/ otr on github https://github.com/festvox/festival/',
    'New in Festival 2.1 Support for various new GCC compilers Improved support for hts, clustergen, clunits and ' +
      'multisyn voices lots of wee bugs fixed',
  ];
  const ENGLISH_DOCS = [
    ...FESTIVAL,
    'This package includes PEM files of CA certificates to allow SSL-based applications to check for the authenticity of SSL connections.',
    'Cscope is a text screen based source browsing tool. Although it is primarily designed to search C code ' +
      '(including lex and yacc files), it can also be used for C++ code.',
    'Seccomp sandboxing has been turned off by default for now. If it works for you, you are encouraged to ' +
      're-enable it by setting APT::Sandbox::Seccomp to true.',
    '2.91.0 - generic phone device - metadata cleanup - blank template for new icons - generic tablet in highres',
    '* Use the GSettings rather than GConf key to test that accessibility is enabled.',
    'The source code uses in most parts a relatively uncommon indent convention, namely 3 spaces with 8 space tab ' +
      '(see [doc/style.txt](./doc/style.txt) for more on this).',
  ];
  it.each(
    ENGLISH_DOCS.flatMap((text) =>
      [
        'system:en_US:English (America)',
        'system:en_GB_scotland:English (Scotland)',
        'system:en_029:English (Caribbean)',
      ].map((voice) => [voice, text] as const),
    ),
  )('%s speaks %j', (voice, text) => {
    expect(detectLanguage(stripMarkdown(text), voice)).toEqual({
      language: 'en',
      supported: true,
      detectedName: 'English',
    });
  });

  it.each([
    // Languages the identifier does not know, or cannot tell from a neighbour.
    ['system:hr:Croatian', 'Zagreb je glavni grad Hrvatske i najveći grad u zemlji.'],
    ['system:bs:Bosnian', 'Sarajevo je glavni grad Bosne i Hercegovine i najveći grad u zemlji.'],
    ['system:ca:Catalan', 'Barcelona és la capital de Catalunya i una ciutat molt visitada.'],
    ['system:kk:Kazakh', 'Кітапта он екі тарау бар.'],
    ['system:mk:Macedonian', 'Скопје е главен град на Македонија.'],
    ['system:be:Belarusian', 'Мінск — сталіца Беларусі.'],
    ['system:sr:Serbian', 'Неисправна табела назива показивача „rva“ (0x x) или број уноса (0x x)'],
    // Han alone on a Korean voice: headings.
    ['system:ko:Korean', '第一章'],
    ['system:ko:Korean', '大韓民國'],
    // A Chinese sentence quoting a long English title.
    ['system:zh:Chinese (Mandarin)', '他推荐《What We Do When There Is Nothing Left to Do》。'],
    // Catalogue sentences with options and names of formats in them.
    [
      'system:fr_FR:French (France)',
      'Une entrée de dictionnaire GVariant requiert un objet JSON contenant un seul membre',
    ],
    ['system:fr_FR:French (France)', '--enable-row-security active la sécurité niveau ligne'],
    ['system:de:German', 'Elemente im JSON-Array fehlen, um konform zu einem Tupel zu sein'],
    ['system:de:German', '--convert-file-only Konvertiere nur den Dateiname der URL (auch als »Basename« bekannt)'],
    [
      'system:pt_BR:Portuguese (Brazil)',
      'Uma entrada de dicionário GVariant espera um objeto JSON com exatamente um membro',
    ],
    ['system:es:Spanish (Spain)', '--tlines= líneas especificas por página en lista, predeterminada = 55'],
    ['system:id:Indonesian', 'Tidak dapat mengklaim kepemilikan papan klip. Proses lain mengklaimnya sebelum kita.'],
    ['system:ru:Russian', 'json-glib-validate проверяет корректность данных JSON по заданному URI'],
  ])('%s speaks %j in its language', (voice, text) => {
    const lang = systemVoiceLang(voice)!;
    expect(detectLanguage(stripMarkdown(text), voice)).toEqual({
      language: lang,
      supported: true,
      detectedName: langDisplayName(lang),
    });
  });

  it.each([
    ['system:ru:Russian', 'Він пішов додому і спав, бо дуже втомився після роботи.', 'uk'],
    ['system:ru:Russian', 'Кітапта он екі тарау бар.', 'kk'],
    ['system:uk:Ukrainian', 'Ещё один день прошёл, и никто этого не заметил.', 'ru'],
    ['system:pl:Polish', FESTIVAL[0], 'en'],
    ['system:en_US:English (America)', 'Zażółć gęślą jaźń.', 'pl'],
    ['system:en_US:English (America)', 'Скопје е главен град на Македонија.', 'mk'],
    ['system:zh:Chinese (Mandarin)', '東京都庁舎は新宿区にある高層建築です。', 'ja'],
    ['system:ca:Catalan', 'Кітапта он екі тарау бар.', 'kk'],
  ])('%s still refuses %j as %s', (voice, text, lang) => {
    expect(detectLanguage(stripMarkdown(text), voice)).toMatchObject({
      supported: false,
      reason: 'voice_mismatch',
      language: lang,
    });
  });

  it('names a language the browser has no name for by the identifier', () => {
    expect(langDisplayName('ber')).toBe('Berber');
    expect(langDisplayName('tlh')).toBe('Klingon');
  });
});

// Every system voice the speech server offers, with sentences of its own
// language: spoken on each voice of that language, refused on voices of
// another script.
describe('every voice of the catalogue', () => {
  const voices = catalogueVoices();
  const corpus = voiceSentences();
  // No sentence of Pyash (a constructed language) could be found or written.
  const WITHOUT_SENTENCES = ['py'];

  it('has sentences for every voice', () => {
    expect(voices.length).toBeGreaterThan(100);
    const without = voices
      .filter((v) => sentenceKeysOf(v.voice_key, corpus).length === 0)
      .map((v) => keyLanguagePart(v.voice_key));
    expect(without).toEqual(WITHOUT_SENTENCES);
  });

  // Lines still refused on their own voice: an option line, and Slovenian
  // that the identifier takes for Filipino.
  const STILL_REFUSED = new Set([
    '-a, --arg-file=FAIL loe argumendid failist, mitte standadrsisendist',
    'Napaka pri ravnanju s sinhrono obremenitvijo s protokolom po meri',
  ]);
  const rows = Object.keys(corpus).map(
    (k) => [k, voices.filter((v) => sentenceKeysOf(v.voice_key, corpus).includes(k))] as const,
  );
  it.each(rows)('%s: its voices speak its sentences', (key, own) => {
    expect(own.length).toBeGreaterThan(0);
    const wrong: string[] = [];
    for (const v of own) {
      const lang = systemVoiceLang(v.voice_key)!;
      for (const text of corpus[key]) {
        const verdict = detectLanguage(stripMarkdown(text), v.voice_key);
        const spoken = verdict.supported && verdict.language === lang;
        if (spoken === STILL_REFUSED.has(text))
          wrong.push(`${v.voice_key} ${verdict.supported} ${verdict.language} ${verdict.detectedName}: ${text}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  // A voice of each of these scripts, taken from the catalogue by its language.
  const SCRIPTS: [string, RegExp][] = [
    ['en', /\p{Script=Latin}/u],
    ['ru', /\p{Script=Cyrillic}/u],
    ['ar', /\p{Script=Arabic}/u],
    ['he', /\p{Script=Hebrew}/u],
    ['hi', /\p{Script=Devanagari}/u],
    ['bn', /\p{Script=Bengali}/u],
    ['el', /\p{Script=Greek}/u],
    ['ka', /\p{Script=Georgian}/u],
    ['th', /\p{Script=Thai}/u],
    ['zh', /\p{Script=Han}/u],
  ];
  const mainScript = (text: string) => {
    const letters = Array.from(text).filter((c) => /\p{L}/u.test(c));
    return [...SCRIPTS].sort(
      (a, b) => letters.filter((c) => b[1].test(c)).length - letters.filter((c) => a[1].test(c)).length,
    )[0][1];
  };
  const voiceOf = (lang: string) =>
    voices.find((v) => keyLanguagePart(v.voice_key) === lang || keyLanguagePart(v.voice_key).startsWith(`${lang}_`))!
      .voice_key;
  it.each(Object.keys(corpus))('%s: voices of other scripts refuse its sentences', (key) => {
    const through: string[] = [];
    for (const text of corpus[key]) {
      const script = mainScript(text);
      for (const [lang, re] of SCRIPTS) {
        if (re === script) continue;
        const verdict = detectLanguage(stripMarkdown(text), voiceOf(lang));
        if (verdict.supported || verdict.reason !== 'voice_mismatch') through.push(`${lang}: ${text}`);
      }
    }
    expect(through).toEqual([]);
  });

  it.each([
    ['system:en_US:English (America)', 'Ещё один день прошёл, и никто этого не заметил.'],
    ['system:en_GB:English (Great Britain)', 'Программа не может открыть этот файл.'],
    ['system:he:Hebrew', 'لا يمكن فتح هذا الملف، حاول مرة أخرى لاحقاً.'],
    ['system:ar:Arabic', 'לא ניתן לפתוח את הקובץ הזה, נסו שוב מאוחר יותר.'],
    ['system:zh:Chinese (Mandarin, latin as English)', 'Wǒ jīntiān qù túshūguǎn jiè le liǎng běn shū.'],
    ['system:fa:Persian', 'Salam, hale shoma chetore? Man emrooz be daneshgah miravam.'],
    ['system:ru:Russian', 'Bio je neuspeo pokušaj prijave od poslednje uspešne prijave.'],
    ['system:mr:Marathi', 'The children played in the garden all afternoon while their parents sat on the terrace.'],
    ['system:as:Assamese', 'The children played in the garden all afternoon while their parents sat on the terrace.'],
    // Languages written in a second script: other languages in it stay refused.
    ['system:sr:Serbian', 'The children played in the garden all afternoon while their parents sat on the terrace.'],
    ['system:bs:Bosnian', 'Ещё один день прошёл, и никто этого не заметил.'],
    ['system:uz:Uzbek', 'Программа не может открыть этот файл, попробуйте ещё раз.'],
    ['system:kk:Kazakh', 'The children played in the garden all afternoon while their parents sat on the terrace.'],
  ])('%s still refuses %j', (voice, text) => {
    expect(voices.some((v) => v.voice_key === voice)).toBe(true);
    expect(detectLanguage(text, voice)).toMatchObject({ supported: false, reason: 'voice_mismatch' });
  });
});
