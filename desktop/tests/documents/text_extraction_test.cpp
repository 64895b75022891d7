// Tests of text of documents.
#include "documents/text_extraction.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "base/html_entities.h"
#include "support/doc_test_util.h"
#include "support/reading_corpus.h"

using namespace pell;
using pell::testing::encodeAs;
using pell::testing::ScratchDir;

namespace {

struct Files {
  ScratchDir dir;
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir.path() / name;
    EXPECT_NO_THROW(fs::writeFileAtomic(p, bytes));
    return p.string();
  }
};

}  // namespace

TEST(TextExtraction, PlainTextInEveryEncoding) {
  // Each file is written in its encoding from its UTF-8 twin and reads back
  // as that text, by every road that reads a text file itself.
  const std::string srt =
      "1\r\n00:00:01,000 --> 00:00:02,000\r\nПривет, как дела?\r\n\r\n"
      "2\r\n00:00:03,000 --> 00:00:04,000\r\nВсё хорошо, спасибо.\r\n";
  const std::string lrc = "[ar:Кино]\n[00:12.00]Группа крови на рукаве,\n[00:15.00]Мой порядковый номер.\n";
  struct Case {
    const char* file;
    std::string text;
    const char* encoding;  // nullptr: bytes as written
    std::string read;      // what the extraction gives, when not the text itself
  } cases[] = {
      {"utf8.txt", "Hello, world.\n第二段。", nullptr, ""},
      // Single-byte texts in the code page the detector names.
      {"ru-1251.txt", "Привет, как дела у тебя сегодня?\n\nВсё хорошо, спасибо. А как ты?", "CP1251", ""},
      {"uk-1251.txt", "Привіт, як справи у тебе сьогодні?\n\nУсе добре, дякую. Ґанок і їжак є вдома.", "CP1251", ""},
      {"ru-koi8.txt", "Привет, как дела у тебя сегодня?\n\nВсё хорошо, спасибо. А как ты?", "KOI8-R", ""},
      {"el-1253.txt", "Άνοιξη στην Αθήνα – ο καιρός είναι ζεστός.\n\nΕυχαριστώ πολύ, φίλε μου.", "CP1253", ""},
      {"el-8859.txt", "Άνοιξη στην Αθήνα, ο καιρός είναι ζεστός.\n\nΕυχαριστώ πολύ, φίλε μου.", "ISO-8859-7", ""},
      {"he-1255.txt", "שלום, מה שלומך היום?\n\nאני בסדר, תודה רבה.", "CP1255", ""},
      // Named ISO-8859-2, but š ť Š lie in 0x80-0x9F: Windows-1250.
      {"cs-1250.txt", "Příliš žluťoučký kůň úpěl.\n\nŠťastný nový rok.", "CP1250", ""},
      {"pl-1250.md", "Wszyscy ludzie rodzą się wolni i równi.\n\nZażółć gęślą jaźń, mówię ci.", "CP1250", ""},
      {"tr-1254.txt",
       "Bütün insanlar hür, haysiyet ve haklar bakımından eşit doğarlar.\n\nAkıl ve vicdana sahiptirler.", "CP1254",
       ""},
      {"tr-8859.txt",
       "Bütün insanlar hür, haysiyet ve haklar bakımından eşit doğarlar.\n\nAkıl ve vicdana sahiptirler.", "ISO-8859-9",
       ""},
      {"en-1252.txt", "It’s “fine” — costs €3.\n\nWait… it’s – maybe – more.", "CP1252", ""},
      {"de-1252.txt", "Größe und Übermaß sind schön.\n\nDie Füße tun weh, sagt Jürgen.", "CP1252", ""},
      // Subtitles: by the reader, and by the basic reading (.lrc).
      {"ru-1251.srt", srt, "CP1251", "Привет, как дела?\n\nВсё хорошо, спасибо."},
      {"ru-1251.lrc", lrc, "CP1251", "Группа крови на рукаве,\n\nМой порядковый номер."},
      // The legacy CJK encodings stay theirs.
      {"gb2312.txt", "我们今天去公园散步，天气很好，大家都很开心。这是一个简单的中文句子，用来测试编码。", "GB2312",
       ""},
      {"gbk.txt", "我们说中文，這個們都是好朋友。今天天气很好，我们一起去公园散步吧。", "GBK", ""},
      {"big5.txt", "我們今天去公園散步，天氣很好，大家都很開心。這是一個簡單的中文句子。", "BIG5", ""},
      {"shift_jis.txt", "今日はとても良い天気ですね。日本語の文章をテストしています。ありがとう。", "SHIFT_JIS", ""},
      {"euc-jp.txt", "今日はとても良い天気ですね。日本語の文章をテストしています。ありがとう。", "EUC-JP", ""},
      {"euc-kr.txt", "오늘은 날씨가 정말 좋습니다. 한국어 문장을 시험하고 있습니다. 감사합니다.", "EUC-KR", ""},
  };
  Files f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = c.encoding ? encodeAs(c.text, c.encoding) : c.text;
    if (c.encoding) {
      ASSERT_FALSE(bytes.empty());
      ASSERT_NE(bytes, c.text);
    }
    std::string path = f.write(c.file, bytes);
    EXPECT_EQ(readFileUTF8(path), c.text);
    EXPECT_EQ(extractText(path, "", nullptr), c.read.empty() ? c.text : c.read);
  }
}

TEST(TextExtraction, TextInNoEncodingIsRefusedWithAMessage) {
  // Bytes that no encoding reads (undefined in Windows-1252, no CJK pairs)
  // are refused, not imported as replacement characters.
  Files f;
  for (const std::string& bytes : {std::string("\x80\xFF\xFE\x81"), std::string("Caf\x81 \x90u lait\n\nFin \x9D.")}) {
    for (const char* name : {"odd.txt", "odd.srt"}) {
      SCOPED_TRACE(name);
      const std::string path = f.write(name, bytes);
      for (const auto& read : {std::function<void()>([&] { readFileUTF8(path); }),
                               std::function<void()>([&] { extractText(path, "", nullptr); })}) {
        try {
          read();
          FAIL() << "no error";
        } catch (const UndecodableText& e) {
          EXPECT_EQ(e.what(), std::string(kUnknownEncodingMessage));
        }
      }
    }
  }
}

TEST(TextExtraction, ByteOrderMarkAndRawBytes) {
  Files f;
  EXPECT_EQ(readFileUTF8(f.write("bom.md", "\xEF\xBB\xBF# Title\n| a | b |")), "# Title\n| a | b |");
  // Only the first mark goes.
  EXPECT_EQ(readFileUTF8(f.write("bom2.txt", "\xEF\xBB\xBF\xEF\xBB\xBFx")), "\xEF\xBB\xBFx");
  // .rtf is read as plain text, control words included.
  EXPECT_EQ(extractText(f.write("doc.rtf", "{\\rtf1 Hello}"), "", nullptr), "{\\rtf1 Hello}");
  try {
    readFileUTF8((f.dir.path() / "missing.txt").string());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

TEST(TextExtraction, FixedOrderWhenTheDetectorDoesNotDecide) {
  // Too short for detection: the first candidate that decodes wins (Big5 here).
  std::string big5 = encodeAs("中文", "BIG5");
  EXPECT_EQ(decodeText(big5), "中文");
  // A GBK pair that Big5 does not define falls through to GBK.
  std::string gbk = encodeAs("七", "GBK");
  EXPECT_EQ(decodeText(gbk), "七");
}

TEST(TextExtraction, WesternAndWideTextFromOutside) {
  const std::string french = "Élève très appliquée, Hélène préfère étudier.";
  const std::string euro = "Ça coûte 5 €.";
  const std::string mixed = "Hello world.\nSecond line: é and 中文.\n";
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nBonjour à tous\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"cp1252.txt", encodeAs(french, "CP1252"), french},
      {"euro.txt", encodeAs(euro, "CP1252"), euro},
      {"latin1.txt", encodeAs("Größe und Übermaß sind schön.", "ISO-8859-1"), "Größe und Übermaß sind schön."},
      {"le-bom.txt", "\xFF\xFE" + encodeAs(mixed, "UTF-16LE"), mixed},
      {"be-bom.txt", "\xFE\xFF" + encodeAs(mixed, "UTF-16BE"), mixed},
      {"le.txt", encodeAs(mixed, "UTF-16LE"), mixed},
      {"be.txt", encodeAs(mixed, "UTF-16BE"), mixed},
      {"wide.srt", "\xFF\xFE" + encodeAs(srt, "UTF-16LE"), "Bonjour à tous"},
      // Short double-byte text stays with the fixed order, whatever the detector says.
      {"big5.txt", encodeAs("中文", "BIG5"), "中文"},
      {"sjis.txt", encodeAs("ｱ!", "CP932"), "ｱ!"},
  };
  Files f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractText(f.write(c.name, c.bytes), "", nullptr), c.text);
  }
}

TEST(TextExtraction, ShortWesternLinesBesideShortLegacyCjk) {
  // Short texts whose accented letters stand side by side are decoded as the
  // Western text they are, whatever the length; short CJK lines stay CJK.
  struct Case {
    std::string text;
    const char* encoding;
  } cases[] = {
      {"Señor Núñez came to the meeting.\nThe end.", "CP1252"},
      {"Über Grüße und Füße.\nDas Ende.", "CP1252"},
      {"Deltá writes", "CP1252"},
      {"Le café", "CP1252"},
      {"Señor Núñez", "ISO-8859-1"},
      {"Über Grüße", "ISO-8859-1"},
      {"Le café", "ISO-8859-1"},
      {"«Ça va?» – “Très bien”, merci…", "CP1252"},
      {"Größe und Übermaß sind schön.", "ISO-8859-1"},
      {"中文", "BIG5"},
      {"我們今天去公園。", "BIG5"},
      {"七", "GBK"},
      {"我们说中文，今天天气很好。", "GBK"},
      {"今天天气很好。", "GB18030"},
      {"ｱ!", "CP932"},
      {"こんにちは", "SHIFT_JIS"},
      {"日本語の文章", "EUC-JP"},
      {"한국어 문장을 시험하고 있습니다.", "EUC-KR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + c.encoding);
    const std::string bytes = encodeAs(c.text, c.encoding);
    ASSERT_NE(bytes, c.text);
    EXPECT_EQ(decodeText(bytes), c.text);
  }
}

TEST(TextExtraction, EightBitAndDamagedTextsReadAsWritten) {
  // Each text in its encoding (or as damaged UTF-8) reads back as written,
  // with U+FFFD for each bad or undefined byte; a one-line heading that
  // reads as no language in Windows-1252 and in no page the detector knows
  // is refused with the message, not given other letters.
  const std::string fffd = "\uFFFD";
  const std::string russian =
      "Глава первая\n\nВ тот вечер шёл дождь, и никто не выходил из дома. Старик сидел у окна и смотрел на "
      "пустую улицу.\n\nУтром дождь кончился.";
  const std::string english = "“Well,” she said, “it’s late.” The café was closed, and the street was quiet.";
  std::string novel;
  while (novel.size() < 35000) novel += "The old house stood on a hill where nobody went after dark.\n";
  std::string french;
  while (french.size() < 3000) french += "Élève très appliquée, Hélène préfère étudier à la bibliothèque. ";
  const auto read = [](const std::string& bytes) {
    try {
      return decodeText(bytes);
    } catch (const UndecodableText& e) {
      return "refused: " + std::string(e.what());
    }
  };
  const std::string refused = "refused: " + std::string(kUnknownEncodingMessage);
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      // UTF-8 but for one byte.
      {"ru utf-8, Latin-1 byte", replace(russian, "Старик", "Стар\xE9ик"),
       replace(russian, "Старик", "Стар" + fffd + "ик")},
      {"ru utf-8, cut character", replace(russian, "шёл", "ш\xD1л"), replace(russian, "шёл", "ш" + fffd + "л")},
      {"en utf-8, Latin-1 byte", replace(english, "café", "caf\xE9"), replace(english, "café", "caf" + fffd)},
      // Western prose that the detector names a Central European or Baltic page for.
      {"es 1252", encodeAs("Tamaño: grande. Diseño: español. Mañana iremos al campo con los niños.", "CP1252"),
       "Tamaño: grande. Diseño: español. Mañana iremos al campo con los niños."},
      {"es latin-1",
       encodeAs("Me duele la muñeca desde el otoño pasado. El baño está al fondo del pasillo, señor.", "ISO-8859-1"),
       "Me duele la muñeca desde el otoño pasado. El baño está al fondo del pasillo, señor."},
      {"it 1252",
       encodeAs("La felicità è una cosa semplice. La città è bella e la gente è gentile. Il libro è sul tavolo.",
                "CP1252"),
       "La felicità è una cosa semplice. La città è bella e la gente è gentile. Il libro è sul tavolo."},
      {"ca 1252",
       encodeAs("Tinc una llicència per conduir. Els meus germans són més grans que jo, però és igual.", "CP1252"),
       "Tinc una llicència per conduir. Els meus germans són més grans que jo, però és igual."},
      {"ca latin-1", encodeAs("La llicència d'ús és gratuïta. Aquesta pàgina és molt útil per a tothom.", "ISO-8859-1"),
       "La llicència d'ús és gratuïta. Aquesta pàgina és molt útil per a tothom."},
      {"is 1252",
       encodeAs("Það var einu sinni maður sem bjó í litlu þorpi við sjóinn. Hann þurfti að verða að fara út á "
                "hverjum degi til að veiða fisk.",
                "CP1252"),
       "Það var einu sinni maður sem bjó í litlu þorpi við sjóinn. Hann þurfti að verða að fara út á hverjum degi "
       "til að veiða fisk."},
      {"sq latin-1", encodeAs("Unë jam nga Shqipëria. Gjuha shqipe është e bukur dhe e vjetër.", "ISO-8859-1"),
       "Unë jam nga Shqipëria. Gjuha shqipe është e bukur dhe e vjetër."},
      {"sq 1252",
       encodeAs("Për të gjithë njerëzit, liria është e drejtë themelore. Ai tha se do të vijë nesër në shtëpinë "
                "tonë për të folur me ne.",
                "CP1252"),
       "Për të gjithë njerëzit, liria është e drejtë themelore. Ai tha se do të vijë nesër në shtëpinë tonë për "
       "të folur me ne."},
      {"nl 1252",
       encodeAs("De essentiële informatie staat in het rapport. Wij hebben één vraag over de financiële gegevens.",
                "CP1252"),
       "De essentiële informatie staat in het rapport. Wij hebben één vraag over de financiële gegevens."},
      {"nl latin-1",
       encodeAs("De financiële crisis was ernstig. Zij heeft een reünie met oude vrienden.", "ISO-8859-1"),
       "De financiële crisis was ernstig. Zij heeft een reünie met oude vrienden."},
      // Vietnamese: tone marks written as combining characters, read composed.
      {"vi 1258",
       encodeAs("Tất cả mọi người sinh ra đều được tự do và bình đẳng về nhân phẩm và quyền lợi. Ở đây, để đồ "
                "đạc trong nhà gọn gàng là việc của mọi người.",
                "CP1258"),
       "Tất cả mọi người sinh ra đều được tự do và bình đẳng về nhân phẩm và quyền lợi. Ở đây, để đồ đạc trong "
       "nhà gọn gàng là việc của mọi người."},
      // Western marks that a CJK encoding pairs with the next letter.
      {"en line 1252", encodeAs("I don’t know what you mean.", "CP1252"), "I don’t know what you mean."},
      {"en words 1252", encodeAs("The café’s menu", "CP1252"), "The café’s menu"},
      {"nl line 1252", encodeAs("De essentiële vraag is eenvoudig.", "CP1252"), "De essentiële vraag is eenvoudig."},
      {"en novel 1252", encodeAs(novel + "“This is the end, he said.\n", "CP1252"),
       novel + "“This is the end, he said.\n"},
      // One byte undefined in Windows-1252 in a long Western text.
      {"fr 1252, undefined byte", encodeAs(french, "CP1252") + "\x81" + encodeAs(french, "CP1252"),
       french + fffd + french},
      // One-line headings.
      {"el heading 1253", encodeAs("Κεφάλαιο 1", "CP1253"), "Κεφάλαιο 1"},
      {"th heading 874", encodeAs("บทที่หนึ่ง", "CP874"), "บทที่หนึ่ง"},
      {"pl heading 1250", encodeAs("Rozdział pierwszy", "CP1250"), "Rozdział pierwszy"},
      {"hu heading 8859-2", encodeAs("Első fejezet", "ISO-8859-2"), "Első fejezet"},
      {"hr heading 1250", encodeAs("Prvo poglavlje: Čovjek", "CP1250"), "Prvo poglavlje: Čovjek"},
      // "Àþuolas" fits no Western language, and Lithuanian alone of the other Latin pages' readings.
      {"lt heading 1257", encodeAs("Pirmas skyrius: Ąžuolas", "CP1257"), "Pirmas skyrius: Ąžuolas"},
      // Lines whose Baltic or Esperanto letters read as Western ones, in a
      // page ICU has no statistics for: refused rather than guessed.
      {"lt line 1257", encodeAs("Neleisti naudotojui persijungti į kitą paskyrą, kol jo seansas aktyvus.", "CP1257"),
       refused},
      {"eo line 8859-3", encodeAs("Malrespekto en ŝlosil-uzmaniero estas detektita.", "ISO-8859-3"), refused},
      // Controls that read right before.
      {"ru 1251", encodeAs(russian, "CP1251"), russian},
      {"ru koi8-r", encodeAs(russian, "KOI8-R"), russian},
      {"cs 1250", encodeAs("Všichni lidé se rodí svobodní a sobě rovní co do důstojnosti a práv.", "CP1250"),
       "Všichni lidé se rodí svobodní a sobě rovní co do důstojnosti a práv."},
      {"hu 8859-2", encodeAs("Minden emberi lény szabadon születik és egyenlő méltósága és joga van.", "ISO-8859-2"),
       "Minden emberi lény szabadon születik és egyenlő méltósága és joga van."},
      {"pl 1250", encodeAs("Książka leży na stole, a kot śpi pod łóżkiem.", "CP1250"),
       "Książka leży na stole, a kot śpi pod łóżkiem."},
      {"lt 1257", encodeAs("Visi žmonės gimsta laisvi ir lygūs savo orumu ir teisėmis.", "CP1257"),
       "Visi žmonės gimsta laisvi ir lygūs savo orumu ir teisėmis."},
      {"de 1252", encodeAs("Größe und Übermaß sind schön. Die Füße tun weh.", "CP1252"),
       "Größe und Übermaß sind schön. Die Füße tun weh."},
      {"fr 1252", encodeAs("Où est la bibliothèque? Chapitre premier : l’été.", "CP1252"),
       "Où est la bibliothèque? Chapitre premier : l’été."},
      {"pt latin-1", encodeAs("Não há razão para você não participar da reunião.", "ISO-8859-1"),
       "Não há razão para você não participar da reunião."},
      {"da 1252", encodeAs("Jeg har købt et rødt hus ved søen på Ærø.", "CP1252"),
       "Jeg har købt et rødt hus ved søen på Ærø."},
      {"zh gb2312", encodeAs("我们今天去公园散步，天气很好。", "GB2312"), "我们今天去公园散步，天气很好。"},
      {"zh big5", encodeAs("這是一個簡單的中文句子。", "BIG5"), "這是一個簡單的中文句子。"},
      {"ja shift_jis", encodeAs("今日はとても良い天気ですね。", "SHIFT_JIS"), "今日はとても良い天気ですね。"},
      {"ko euc-kr", encodeAs("한국어 문장을 시험하고 있습니다.", "EUC-KR"), "한국어 문장을 시험하고 있습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(read(c.bytes), c.text);
  }
}

TEST(TextExtraction, TextsBesideOtherPagesReadAsWritten) {
  // Texts that one page's reading takes for another's: Western letters and
  // signs that are Thai letters in Windows-874, half-width katakana in Shift
  // JIS or CJK characters with the byte after them; Central European and
  // Baltic letters that are Western ones in Windows-1252; CJK text beside
  // Latin words; Persian joiners and direction marks; UTF-8 with a stray
  // byte among few characters beyond ASCII; a long English start before the
  // text's own letters. Each reads back as written, a stray byte as U+FFFD.
  const std::string fffd = "\uFFFD";
  const auto read = [](const std::string& bytes) {
    try {
      return decodeText(bytes);
    } catch (const UndecodableText& e) {
      return "refused: " + std::string(e.what());
    }
  };
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string japaneseLine = "今日はとても良い天気ですね。明日も晴れるでしょう。";
  const auto repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  const std::string licence =
      repeat("Permission is hereby granted, free of charge, to any person obtaining a copy of this software. ", 70000) +
      "\n";
  const std::string japanese =
      repeat("これは日本語の説明です。ソフトウェアをお使いいただきありがとうございます。", 400);
  const std::string chinese = repeat("这是中文的说明。感谢您使用本软件，祝您工作愉快。", 300);
  const std::string lamps = repeat("It was a quiet evening in the village, and the lamps were lit one by one. ", 12000);
  const std::string committee =
      repeat("The committee met on Tuesday and agreed the plan for the new library. Everyone was pleased. ", 2000);
  const std::string pasted = "Élève très appliquée, Hélène préfère étudier à la bibliothèque où règne le silence.";
  std::string spanishPage = repeat(
      "El ayuntamiento aprobó ayer el presupuesto para el próximo año y la oposición votó "
      "en contra. ",
      3000);
  spanishPage.insert(1500, "Vivo en el 2º piso. ");
  const std::string basque =
      repeat("Fitxategia ezin da ireki. Egiaztatu baimenak eta saiatu berriro. Kolore·hautatzailea · Aukerak. ", 3000);
  const std::string catalan =
      "El fitxer s'ha desat correctament en la sessió actual. El color sòlid s'aplica a tota la pàgina. La connexió "
      "s'ha tancat perquè el servidor no respon.";
  const std::string french15 =
      repeat("Le cœur du problème est simple : il faut un nœud solide. Ma sœur a reçu un œuf. ", 3000);
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      // Western text that Windows-874 reads as Thai.
      {"no 1252",
       encodeAs("Feil: Bare ren ASCII er foreløpig tillatt. Passordene var ikke like. Prøv igjen.", "CP1252"),
       "Feil: Bare ren ASCII er foreløpig tillatt. Passordene var ikke like. Prøv igjen."},
      {"de 1252 guillemets",
       encodeAs("Die Optionen »--body-data« und »--body-file« sind gemeinsam nicht erlaubt.", "CP1252"),
       "Die Optionen »--body-data« und »--body-file« sind gemeinsam nicht erlaubt."},
      {"da 1252", encodeAs("Vælg den ønskede farve fra den ydre ring.", "CP1252"),
       "Vælg den ønskede farve fra den ydre ring."},
      {"fr 1252", encodeAs("Il a dit «non» et il est parti.", "CP1252"), "Il a dit «non» et il est parti."},
      {"it 1252", encodeAs("È stato superato il numero di descrizioni che questo APT può gestire.", "CP1252"),
       "È stato superato il numero di descrizioni che questo APT può gestire."},
      {"ca 8859-15", encodeAs(catalan, "ISO-8859-15"), catalan},
      {"eu 1252 page", encodeAs(basque, "CP1252"), basque},
      {"ja euc-jp, stray byte",
       replace(encodeAs(japaneseLine, "EUC-JP"), encodeAs("明", "EUC-JP"), "\x80" + encodeAs("明", "EUC-JP")),
       replace(japaneseLine, "明", fffd + "明")},
      {"de utf-8, stray byte", "Diese Datei \xB9ist ungültig und kann nicht wiedergegeben werden.",
       "Diese Datei " + fffd + "ist ungültig und kann nicht wiedergegeben werden."},
      // One word beyond ASCII in a paragraph.
      {"it 1252 paragraph",
       encodeAs(
           "Il file non può essere aperto. Controllare i permessi e riprovare. Se il problema persiste, contattare "
           "l'amministratore di sistema.",
           "CP1252"),
       "Il file non può essere aperto. Controllare i permessi e riprovare. Se il problema persiste, contattare "
       "l'amministratore di sistema."},
      {"et 1257",
       encodeAs("Seda faili ignoreeritakse. Autentimine on vajalik, et lukustada või avada aktiivseid seansse.",
                "CP1257"),
       "Seda faili ignoreeritakse. Autentimine on vajalik, et lukustada või avada aktiivseid seansse."},
      // Central European and Esperanto letters that are Western ones in Windows-1252.
      {"hr 1250",
       encodeAs(
           "Nula označava bez promjene, vrijednosti manje od nule označavaju smanjenje, a vrijednosti veće od nule "
           "označavaju povećanje.",
           "CP1250"),
       "Nula označava bez promjene, vrijednosti manje od nule označavaju smanjenje, a vrijednosti veće od nule "
       "označavaju povećanje."},
      {"eo 8859-3", encodeAs("Tiu ĉi dosiero ne estas legebla. Ĉu montri la kaŝitajn dosierojn?", "ISO-8859-3"),
       "Tiu ĉi dosiero ne estas legebla. Ĉu montri la kaŝitajn dosierojn?"},
      {"lv 1257", encodeAs("Nevar atvērt failu. Pārbaudiet atļaujas un mēģiniet vēlreiz.", "CP1257"),
       "Nevar atvērt failu. Pārbaudiet atļaujas un mēģiniet vēlreiz."},
      // CJK beside Latin words.
      {"zh big5 brackets",
       encodeAs("請在「default」與「flat」之間選擇一個樣式。如果不確定，請使用「default」。", "BIG5"),
       "請在「default」與「flat」之間選擇一個樣式。如果不確定，請使用「default」。"},
      {"ko euc-kr", encodeAs("USB를 연결하고 OK를 누르세요.", "EUC-KR"), "USB를 연결하고 OK를 누르세요."},
      {"ko cp949", encodeAs("Python을 설치하세요.", "CP949"), "Python을 설치하세요."},
      {"zh big5 word", encodeAs("用Python寫程式很簡單。", "BIG5"), "用Python寫程式很簡單。"},
      {"zh gbk letters", encodeAs("A和B都是对的。", "GBK"), "A和B都是对的。"},
      {"zh gbk words", encodeAs("在Linux和Windows中都可以运行。", "GBK"), "在Linux和Windows中都可以运行。"},
      // A long English start.
      {"ja shift_jis after a licence", encodeAs(licence + japanese, "SHIFT_JIS"), licence + japanese},
      {"zh gbk after a licence", encodeAs(licence + chinese, "GBK"), licence + chinese},
      // Signs beside numbers.
      {"es latin-1 ordinal",
       encodeAs("Según el artículo 5º, la reunión será el próximo lunes a las diez.", "ISO-8859-1"),
       "Según el artículo 5º, la reunión será el próximo lunes a las diez."},
      {"de latin-1 unit",
       encodeAs("Die Wohnung hat 80 m² und liegt im 2. Stock. Die Küche ist groß und hell.", "ISO-8859-1"),
       "Die Wohnung hat 80 m² und liegt im 2. Stock. Die Küche ist groß und hell."},
      {"pt latin-1", encodeAs("O apartamento tem 70 m² e fica no 2º andar.", "ISO-8859-1"),
       "O apartamento tem 70 m² e fica no 2º andar."},
      {"es latin-1 page", encodeAs(spanishPage, "ISO-8859-1"), spanishPage},
      {"en latin-1 pound", encodeAs("The ticket cost £12 and the book another £8.", "ISO-8859-1"),
       "The ticket cost £12 and the book another £8."},
      {"en latin-1 degree", encodeAs("It was 20°C outside this morning.", "ISO-8859-1"),
       "It was 20°C outside this morning."},
      // Joiners and direction marks.
      {"fa 1256",
       encodeAs(
           "من هر روز کتاب مي‌خوانم و نويسنده‌ي اين کتاب را دوست دارم.",
           "CP1256"),
       "من هر روز کتاب مي‌خوانم و نويسنده‌ي اين کتاب را دوست دارم."},
      {"fa 1256 letters", encodeAs("گربه پشت پنجره چاي ژاله را نگاه مي‌کرد.", "CP1256"),
       "گربه پشت پنجره چاي ژاله را نگاه مي‌کرد."},
      {"he 1255 marks", encodeAs("הטלפון החדש \u200EiPhone 12\u200E נמכר היום בחנות.", "CP1255"),
       "הטלפון החדש \u200EiPhone 12\u200E נמכר היום בחנות."},
      {"ar 1256 marks", encodeAs("تم إطلاق هاتف \u200EiPhone 12\u200E في المتجر اليوم.", "CP1256"),
       "تم إطلاق هاتف \u200EiPhone 12\u200E في المتجر اليوم."},
      {"he 1255 prefix", encodeAs("התקנתי את התוכנה בWindows והיא עובדת טוב.", "CP1255"),
       "התקנתי את התוכנה בWindows והיא עובדת טוב."},
      // UTF-8 with few characters beyond ASCII and a stray byte.
      {"en utf-8 book, Latin-1 letter", lamps + "“Come in,” she said. The caf\xE9 was warm.",
       lamps + "“Come in,” she said. The caf" + fffd + " was warm."},
      {"en utf-8 book, one quote", lamps + "It’s late. The caf\xE9 was warm.",
       lamps + "It’s late. The caf" + fffd + " was warm."},
      {"en utf-8 page, pasted 1252",
       committee + "\n\n" + encodeAs(pasted, "CP1252") + "\n\n" + committee + " — the end.",
       committee + "\n\n" + fffd + "l" + fffd + "ve tr" + fffd + "s appliqu" + fffd + "e, H" + fffd + "l" + fffd +
           "ne pr" + fffd + "f" + fffd + "re " + fffd + "tudier " + fffd + " la biblioth" + fffd + "que o" + fffd +
           " r" + fffd + "gne le silence.\n\n" + committee + " — the end."},
      // Pages that only ISO-8859-15, -16 and Windows-1254 hold.
      {"fr 8859-15 page", encodeAs(french15, "ISO-8859-15"), french15},
      {"ro 8859-16",
       encodeAs("El a spus „Mulțumesc” și a plecat. Școala este închisă în această săptămână.", "ISO-8859-16"),
       "El a spus „Mulțumesc” și a plecat. Școala este închisă în această săptămână."},
      {"pl 8859-2 named Windows-1250", encodeAs("Wybrane pakiety mogą już być zainstalowane.", "ISO-8859-2"),
       "Wybrane pakiety mogą już być zainstalowane."},
      {"ro 8859-16 without quotes", encodeAs("Numele de mașină de utilizat ca un proxy FTP.", "ISO-8859-16"),
       "Numele de mașină de utilizat ca un proxy FTP."},
      {"ku 1254",
       encodeAs("Ev pirtûk ji bo zarokan hatiye nivîsîn. Şagirt li dibistanê dixwînin û dilşad in.", "CP1254"),
       "Ev pirtûk ji bo zarokan hatiye nivîsîn. Şagirt li dibistanê dixwînin û dilşad in."},
      {"ku 1254 one word", encodeAs("Pêwiste ku şifreyên PNG yê nivîskî ASCII be.", "CP1254"),
       "Pêwiste ku şifreyên PNG yê nivîskî ASCII be."},
      {"et 8859-4",
       encodeAs("Seda faili ignoreeritakse. Kõik õigused on kaitstud. Ülesanne on täidetud ja töö on lõpetatud.",
                "ISO-8859-4"),
       "Seda faili ignoreeritakse. Kõik õigused on kaitstud. Ülesanne on täidetud ja töö on lõpetatud."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(read(c.bytes), c.text);
  }
}

TEST(TextExtraction, CleanUtf8TextOfTheCorpusIsNeverReadWrong) {
  // Every clean UTF-8 text of the corpus of real sentences (the system's
  // translation catalogues; every language, every length) reads back byte
  // for byte. The accuracy over the whole corpus is measured by
  // bench/text_reading_accuracy_bench.
  size_t utf8Texts = 0;
  for (const pell::testing::CorpusText& t : pell::testing::readingCorpus(20261217, 3, true)) {
    if (t.encoding != "UTF-8") continue;
    ++utf8Texts;
    SCOPED_TRACE(t.language + " " + pell::testing::kLengthNames[static_cast<int>(t.length)]);
    EXPECT_EQ(decodeText(t.bytes), t.text);
  }
  // The system's catalogues hold sentences in most of the corpus's languages.
  EXPECT_GE(utf8Texts, 40u * 4);
}

TEST(TextExtraction, BinaryBytesAreNotATextFile) {
  Files f;
  std::string binary;
  for (int i = 0; i < 600; ++i) binary += static_cast<char>((i * 37) % 256);
  for (const char* name : {"image.txt", "image.srt"}) {
    try {
      extractText(f.write(name, binary), "", nullptr);
      FAIL() << name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "not a text file") << name;
    }
  }
  // Text with a stray control character is still text.
  EXPECT_EQ(extractText(f.write("form.txt", "page one\fpage two, a long enough line of text"), "", nullptr),
            "page one\fpage two, a long enough line of text");
}

TEST(TextExtraction, ExtensionsAndRoads) {
  EXPECT_EQ(importableExtensions().size(), 32u);
  EXPECT_TRUE(importableExtensions().count(".adoc"));
  EXPECT_FALSE(importableExtensions().count(".rtfd"));
  EXPECT_EQ(lowerExtension("/a.b/File.TXT"), ".txt");
  EXPECT_EQ(lowerExtension("/a.b/README"), "");
  EXPECT_EQ(lowerExtension("x.tar.GZ"), ".gz");
}

TEST(TextExtraction, SubtitleFiles) {
  Files f;
  const std::string srt =
      "1\r\n00:00:01,000 --> 00:00:02,000\r\n<i>&gt;&gt; Hello</i>\r\nsecond &amp; line\r\n\r\n"
      "2\r\n00:00:03,000 --> 00:00:04,000\r\n>> Hello\r\n\r\n"
      "3\r\n00:00:05,000 --> 00:00:06,000\r\n{\\an8}Caf&eacute; &#233;&#x41;\r\n";
  EXPECT_EQ(extractText(f.write("a.srt", srt), "", nullptr), "Hello\n\nsecond & line\n\nCafé éA");

  const std::string vtt =
      "WEBVTT - title\n\nNOTE a comment\nspanning lines\n\nSTYLE\n::cue { color: red }\n\n"
      "intro\n00:00.000 --> 00:01.000 line:0\n<v Alice>Hi <c.loud>there</c></v>\n\n"
      "00:01.000 --> 00:02.000\n<00:01.500>Bye &lt;3\n";
  EXPECT_EQ(extractText(f.write("b.vtt", vtt), "", nullptr), "Hi there\n\nBye <3");
  // Ruby readings are shown above the base text; they are not read a second time.
  EXPECT_EQ(extractText(f.write("ruby.vtt",
                                "WEBVTT\n\n00:01.000 --> 00:02.000\n<ruby>漢字<rt>かんじ</rt></ruby>を読む。\n\n"
                                "00:02.000 --> 00:03.000\n<ruby>東<rt>とう</rt>京<rt>きょう</ruby>へ行く。\n"),
                        "", nullptr),
            "漢字を読む。\n\n東京へ行く。");

  const std::string ass =
      "[Script Info]\nTitle: x\n\n[V4+ Styles]\nFormat: Name, Fontname\nStyle: Default,Arial\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hello{\\i0}, world\\Nagain\n"
      "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,not spoken\n";
  EXPECT_EQ(extractText(f.write("c.ass", ass), "", nullptr), "Hello, world\n\nagain");

  // .lrc has no reader: the basic reading takes it.
  EXPECT_EQ(extractText(f.write("d.lrc", "[ar:Someone]\n[00:12.00][00:40.00]La la\n[00:15.00]\n[oops"), "", nullptr),
            "La la\n\n[oops");
  // A .vtt without a header fails the reader: the basic reading follows.
  EXPECT_EQ(extractText(f.write("e.vtt", "1\n00:01.000 --> 00:02.000\nHi &amp; bye\nNOTE x\n"), "", nullptr),
            "Hi &amp; bye");
}

TEST(TextExtraction, BasicSubtitleReading) {
  struct Case {
    const char* ext;
    std::string in, out;
  } cases[] = {
      {".srt", "1\n00:00:01,000 --> 00:00:02,000\n<b>Hi</b>\n\n22\n 12:00 \n", "<b>Hi</b>\n\n12:00"},
      {".vtt", "WEBVTT\n\nNOTE hidden\n00:01.000 --> 00:02.000\nShown\n", "Shown"},
      {".ass",
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hello{\\i0}, world\\Nagain\n"
       " Dialogue: 0,0,0,x,,0,0,0,,indented is skipped\nDialogue: too,few,fields\n"
       "Dialogue: 0,0,0,x,,0,0,0,,a}b{c\n",
       "Hello, world\nagain\n\na}b{c"},
      {".lrc", "[ar:Someone]\r\n[00:12.00][00:40.00]La la\r\n[00:15.00]\r\n", "La la"},
      {".txt", "anything", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(stripSubtitleBasic(c.in, c.ext), c.out);
  }
}

TEST(TextExtraction, OtherKindsGoToTheConversion) {
  Files f;
  // Without a conversion service the other roads fail with their wrapped texts.
  std::string docx = f.write("a.docx", "PK\x03\x04");
  try {
    extractText(docx, "", nullptr);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to convert file: ", 0), 0u);
  }
  try {
    extractText(f.write("b.PDF", "%PDF"), "eng", nullptr);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to convert PDF: ", 0), 0u);
  }
}

TEST(MarkdownTables, RepairGrowsTheTextLinearly) {
  auto repeat = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // A separator of 200 cells over 200 empty rows: padding every row to the
  // separator made 1.2 KB into a quarter of a megabyte.
  const std::string wide = "|" + repeat("---|", 200) + "\n" + repeat("|\n", 200);
  EXPECT_LE(fixMarkdownTables(wide).size(), 2 * wide.size());
  // The widest table still repaired, and one cell wider left as it is.
  const std::string widest = "|" + repeat("---|", kMaxTableColumns) + "\n| a |";
  EXPECT_EQ(fixMarkdownTables(widest),
            "| " + repeat("--- | ", kMaxTableColumns - 1) + "--- |\n| a" + repeat(" | ", kMaxTableColumns - 1) + " |");
  const std::string wider = "|" + repeat("---|", kMaxTableColumns + 1) + "\n| a |";
  EXPECT_EQ(fixMarkdownTables(wider), wider);
  // The most the repair adds: rows of a lone bar under the widest separator
  // become kMaxTableColumns empty cells each. 30 rows were the fewest that
  // passed the fuzz target's first bound (16 bytes per input byte plus 4 KB).
  const std::string bars = "---" + repeat("|", kMaxTableColumns) + "\n" + repeat("|\n", 30);
  const std::string padded = fixMarkdownTables(bars);
  EXPECT_EQ(padded,
            buildSeparator(kMaxTableColumns) + "\n" + repeat("| " + repeat(" | ", kMaxTableColumns - 1) + " |\n", 30));
  EXPECT_LE(padded.size(), kMaxTableGrowth * bars.size());
}

TEST(MarkdownTables, Normalisation) {
  struct Case {
    const char* label;
    std::string in, out;
  } cases[] = {
      {"no separator", "Name | Age\nBob | 3", "| Name | Age |\n| --- | --- |\n| Bob | 3 |"},
      {"fewer and more cells", "text\n| a | b |\n|:---|---:|\n| 1 | 2 | 3 |\n| 1 |\nafter",
       "text\n| a | b |\n| --- | --- |\n| 1 | 2 |\n| 1 |  |\nafter"},
      {"prose with one bar", "this | that", "| this | that |\n| --- | --- |"},
      {"bars only", "|\n | ", "|\n | "},
      {"crlf", "a|b\r\nc|d\r\n", "| a | b |\n| --- | --- |\n| c | d |\n"},
      {"inner empty cell", "| a || c |\n|---|---|---|", "| a |  | c |\n| --- | --- | --- |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fixMarkdownTables(c.in), c.out);
  }
  EXPECT_TRUE(isSeparatorLine(" |:---|---:| "));
  EXPECT_FALSE(isSeparatorLine("| -- | -- |"));
  EXPECT_FALSE(isSeparatorLine("| --- | x |"));
  EXPECT_EQ(splitTableRow("| a |  | c |"), (std::vector<std::string>{" a ", "  ", " c "}));
  EXPECT_EQ(buildSeparator(3), "| --- | --- | --- |");
  EXPECT_EQ(normalizeRow("x", 2), "| x |  |");
}

TEST(HtmlReferences, DecodedAsTheStandardReadsThem) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&amp; &lt;&gt; &quot;", "& <> \""},
      {"&ampx &amp;x", "&x &x"},      // a known name without ";" still counts
      {"&notit; &notin;", "¬it; ∉"},  // the longest known name wins
      {"&unknown; & x &", "&unknown; & x &"},
      {"&#233;&#xE9;&#XE9 ok", "ééé ok"},
      {"&#128;&#x9D;", "€\xC2\x9D"},  // C1 numbers read as Windows-1252 where it defines them
      {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#;&#x;", "&#;&#x;"},
      {"&nbsp;&NotNestedGreaterGreater;", "\xC2\xA0\xE2\xAA\xA2\xCC\xB8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(html::unescape(c.in), c.out);
  }
}
