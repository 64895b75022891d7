// Voice library operations: lists, search, details, favourites, languages,
// the default-voice cascade, the cover and name maps and the voice files.
#include "voices/voice_library.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "base/base64.h"
#include "core/app.h"
#include "core/bindings.h"
#include "support/catalogue_fixture.h"
#include "support/doc_test_util.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::CatalogueTest;
using testing::Rows;
using testing::writeText;

class VoiceLibraryTest : public CatalogueTest {
 protected:
  // values must give 11 columns in this order: key, type, name, lang, lang_display_text, preview,
  // default_voice, tags, styles, is_usually, engine.
  void insert(const std::string& values) {
    sql("INSERT INTO voices (key, type, name, lang, lang_display_text, preview, default_voice, tags, styles, "
        "is_usually, engine) VALUES " +
        values);
  }
  static std::vector<std::string> keys(const std::vector<Voice>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.key);
    return out;
  }
  // Calls a binding by name with JSON array arguments, as the page does; an unknown name adds a
  // failure and returns null JSON.
  json call(const std::string& op, json args) {
    auto* h = allBindings().find(op);
    EXPECT_NE(h, nullptr) << op;
    return h ? (*h)(app, args) : json();
  }
  App app;
};

TEST_F(VoiceLibraryTest, ListRecordsMatchThePageContract) {
  insert(
      "('sys-b', 'system', 'Beta', 'en', 'English', 'https://cdn.example/b.mp3', NULL, '[\"warm\",\"calm\"]', "
      "'[\"news\"]', 1, NULL),"
      "('sys-a', 'system', 'Alpha', 'zh', 'Chinese', NULL, 'data/a.wav', NULL, 'broken', NULL, '')");
  sql("INSERT INTO voices (key, type) VALUES ('bare', 'system')");
  // Empty category means "system". A NULL or empty engine is reported as "qwen3", tags that are
  // not a JSON array ("broken") become [], and NULL columns become "". has_preview is true for a
  // default_voice alone, but preview_url and preview_exists only come with a URL preview.
  auto resp = getVoiceList(app, "", "");
  EXPECT_EQ(json(resp).dump(),
            R"({"category":"system","lang":"","total":3,"data":[)"
            R"({"id":3,"key":"bare","type":"system","ms_tts_key":"","name":"","lang":"","lang_display_text":"",)"
            R"("default_voice":"","preview":"","has_preview":false,"preview_exists":false,"cover":"","voice":"",)"
            R"("tags":[],"styles":[],"is_usually":0,"prompt":"","engine":"qwen3"},)"
            R"({"id":2,"key":"sys-a","type":"system","ms_tts_key":"","name":"Alpha","lang":"zh",)"
            R"("lang_display_text":"Chinese","default_voice":"data/a.wav","preview":"","has_preview":true,)"
            R"("preview_exists":false,"cover":"","voice":"","tags":[],"styles":[],"is_usually":0,"prompt":"",)"
            R"("engine":"qwen3"},)"
            R"({"id":1,"key":"sys-b","type":"system","ms_tts_key":"","name":"Beta","lang":"en",)"
            R"("lang_display_text":"English","default_voice":"","preview":"https://cdn.example/b.mp3",)"
            R"("preview_url":"https://cdn.example/b.mp3","has_preview":true,"preview_exists":true,"cover":"",)"
            R"("voice":"","tags":["warm","calm"],"styles":["news"],"is_usually":1,"prompt":"","engine":"qwen3"}]})");

  // Sorted by name: NULL names first.
  EXPECT_EQ(keys(resp.data), (std::vector<std::string>{"bare", "sys-a", "sys-b"}));

  EXPECT_EQ(call("GetKokoroVoiceList", json::array()).dump(), R"({"category":"kokoro","lang":"","total":0,"data":[]})");
  // An unknown key gives JSON null.
  EXPECT_TRUE(call("GetVoiceDetail", json::array({"nobody"})).is_null());
  EXPECT_EQ(call("GetVoiceDetail", json::array({"sys-b"}))["preview_url"], "https://cdn.example/b.mp3");
}

TEST_F(VoiceLibraryTest, PreviewsInsideTheVoicesFolderGetResourceURLs) {
  const auto file = dataDir() / "voices" / "design" / "v1" / "preview 1.wav";
  writeText(file, "RIFF");
  // The field after the default voice is the preview path, here a file inside dataDir()/voices.
  DesignedVoiceRecord d{"design", "d1", "D", "en", "English", "", "", file.string(), "", "", "qwen3", {}};
  ASSERT_NO_THROW(saveDesignedVoice(d));
  DesignedVoiceRecord gone{"design", "d2", "E", "en", "English", "", "", "/elsewhere/x.wav", "", "", "qwen3", {}};
  ASSERT_NO_THROW(saveDesignedVoice(gone));
  auto list = getVoiceList(app, "design", "").data;
  ASSERT_EQ(list.size(), 2u);
  // d2 was saved later and is listed first, so d1 is at index 1.
  EXPECT_EQ(list[1].key, "d1");
  EXPECT_TRUE(list[1].previewExists);
  EXPECT_EQ(list[1].previewURL.rfind("http://127.0.0.1:", 0), 0u) << list[1].previewURL;
  // The path under the voices folder is percent-encoded ("preview 1" becomes "preview%201") and
  // the URL carries a token.
  EXPECT_NE(list[1].previewURL.find("/resource/voicefiles/design/v1/preview%201.wav?token="), std::string::npos);
  EXPECT_FALSE(list[0].previewExists);
  EXPECT_EQ(list[0].previewURL, "");
  // A preview outside the voices folder gets no URL, yet the voice still counts as having a
  // preview.
  EXPECT_TRUE(list[0].hasPreview);

  // Pack-relative previews are served from the installed pack's voices folder.
  writeSystemPack(modelsDir(), json::array({{{"key", "p1"}, {"preview", "data/en/p1/p.mp3"}}}));
  writeText(modelsDir() / "voices" / "data" / "en" / "p1" / "p.mp3", "ID3");
  // Reimporting reads the pack written above, and its relative preview resolves under
  // modelsDir()/voices.
  ASSERT_NO_THROW(reinitDBWithExternVoices());
  auto pack = getVoiceDetail(app, "p1");
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->previewExists);
  EXPECT_NE(pack->previewURL.find("/resource/voicefiles/data/en/p1/p.mp3?token="), std::string::npos)
      << pack->previewURL;
}

TEST_F(VoiceLibraryTest, CategoriesLanguageFiltersAndSearch) {
  insert(
      "('s1', 'system', 'Zed', 'en', 'English', NULL, NULL, '[\"warm\"]', '[]', 0, NULL),"
      "('s2', 'system', 'amy', 'en', 'English', NULL, NULL, '[]', '[\"calm\"]', 0, NULL),"
      "('s3', 'system', 'Bob_1', 'fr', 'French', NULL, NULL, '[]', '[]', 0, NULL),"
      "('d1', 'design', 'Mine', 'en', NULL, NULL, NULL, NULL, NULL, 0, 'qwen3'),"
      "('c1', 'custom', 'Tuned', 'fr', NULL, NULL, NULL, NULL, NULL, 0, 'ostrel'),"
      "('k1', 'clone', 'Copy', 'en', NULL, NULL, NULL, NULL, NULL, 0, 'qwen3'),"
      "('n1', 'native', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 'system')");
  // The design list holds design, custom and clone rows, later inserts first; a language filter
  // keeps only "en" of these.
  EXPECT_EQ(keys(getVoiceList(app, "design", "").data), (std::vector<std::string>{"k1", "c1", "d1"}));
  EXPECT_EQ(keys(getVoiceList(app, "design", "en").data), (std::vector<std::string>{"k1", "d1"}));
  // "Zed" sorts before "amy" because uppercase letters come first in byte order.
  EXPECT_EQ(keys(getVoiceList(app, "system", "en").data), (std::vector<std::string>{"s1", "s2"}));  // byte order

  struct Case {
    const char* query;
    const char* category;
    const char* lang;
    std::vector<std::string> expected;
  };
  // The searched columns are name, language display text, tags and styles, and "%" and "_" act as
  // LIKE wildcards. An empty category searches "system" and is reported as such.
  const Case cases[] = {
      {"", "", "", {"s3", "s1", "s2"}},         // every row with a searched column
      {"AMY", "", "", {"s2"}},                  // ASCII case folded
      {"\"warm\"", "system", "", {"s1"}},       // tags matched as stored JSON text
      {"calm", "system", "en", {"s2"}},         // styles too
      {"french", "", "", {"s3"}},               // language display text
      {"_", "", "fr", {"s3"}},                  // "_" is a wildcard
      {"b_1", "", "", {"s3"}},                  //   (matches the literal "_" as any character)
      {"%", "design", "", {"k1", "d1", "c1"}},  // design searched by name order
      {"nobody", "design", "", {}},
      {"", "native", "", {}},  // all four columns NULL never match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("query=") + c.query + " category=" + c.category);
    auto r = searchVoiceList(app, c.query, c.category, c.lang);
    EXPECT_EQ(keys(r.data), c.expected);
    EXPECT_EQ(r.category, *c.category ? c.category : "system");
  }

  // The Ostrel list selects by engine, so c1 of type custom is in it.
  EXPECT_EQ(keys(getOstrelVoiceList(app).data), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(keys(getNativeVoiceList(app).data), (std::vector<std::string>{"n1"}));
}

TEST_F(VoiceLibraryTest, FavouritesAndLanguages) {
  insert(
      "('a', 'system', 'A', 'fr', NULL, NULL, NULL, NULL, NULL, 0, NULL),"
      "('b', 'system', 'B', 'en', NULL, NULL, NULL, NULL, NULL, 0, NULL),"
      "('c', 'system', 'C', 'en', NULL, NULL, NULL, NULL, NULL, 0, NULL),"
      "('e', 'system', 'E', '', NULL, NULL, NULL, NULL, NULL, 0, NULL)");
  call("SetVoiceUsually", json::array({"c", true}));
  call("SetVoiceUsually", json::array({"a", true}));
  // An unknown key adds no row, as the count of 4 below shows.
  call("SetVoiceUsually", json::array({"ghost", true}));
  EXPECT_EQ(call("GetUsuallyVoiceList", json::array())["total"], 2);
  // Favourites come in name order, A before C.
  EXPECT_EQ(keys(getUsuallyVoiceList(app).data), (std::vector<std::string>{"a", "c"}));
  setVoiceUsually(app, "a", false);
  EXPECT_EQ(keys(getUsuallyVoiceList(app).data), (std::vector<std::string>{"c"}));
  EXPECT_EQ(sql("SELECT count(*) FROM voices"), (Rows{{"4"}}));

  // Distinct languages sorted, the empty one included; no rows have type kokoro, hence [].
  EXPECT_EQ(call("GetVoiceLanguages", json::array({""})).dump(), R"(["","en","fr"])");
  EXPECT_EQ(call("GetVoiceLanguages", json::array({"kokoro"})).dump(), "[]");
  sql("INSERT INTO voices (key, type) VALUES ('nolang', 'system')");
  // The row inserted just before has a NULL lang.
  EXPECT_THROW(getVoiceLanguages(app, "system"), DbError);  // a NULL language fails the scan
}

TEST(MatchLang, Pairs) {
  struct Case {
    const char* voice;
    const char* wanted;
    bool expected;
  };
  // Case is ignored, and "_" and "-" are alike. A voice matches a bare wanted code by its primary
  // subtag, but "english" does not match "en". "zh-Hant" is met by zh-TW, zh-HK and plain zh, but
  // not zh-CN; a wanted regional tag such as "en-US" or "en_US" never matches, even itself.
  const Case cases[] = {
      {"zh_CN", "zh", true}, {"zh-TW", "zh-Hant", true}, {"zh", "zh-Hant", true},     {"zh_HK", "zh-hant", true},
      {"en-US", "en", true}, {"EN", "en", true},         {"zh-CN", "zh-Hant", false}, {"en", "en-US", false},
      {"yue", "zh", false},  {"english", "en", false},   {"en_US", "en_US", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchLang(c.voice, c.wanted), c.expected) << c.voice << " / " << c.wanted;
}

TEST_F(VoiceLibraryTest, DefaultVoiceCascade) {
  EXPECT_EQ(getDefaultVoiceKey(app, ""), "");
  EXPECT_EQ(call("GetDefaultVoiceKey", json::array({"fr"})), "");

  insert(
      "('nat-fr', 'native', 'N', 'fr-FR', NULL, NULL, NULL, NULL, NULL, 0, 'system'),"
      "('ost-en', 'ostrel', 'O', 'en', NULL, NULL, NULL, NULL, NULL, 0, 'ostrel'),"
      "('sys-en', 'system', 'S', 'en', NULL, NULL, NULL, NULL, NULL, 0, NULL),"
      "('kok-en', 'kokoro', 'K', 'en_US', NULL, NULL, NULL, NULL, NULL, 0, 'kokoro'),"
      "('kok-ja', 'kokoro', 'J', 'ja', NULL, NULL, NULL, NULL, NULL, 0, 'kokoro')");
  // Steps add up: each change stays in force for the steps after it.
  struct Step {
    const char* label;
    std::function<void()> change;
    std::vector<std::pair<std::string, std::string>> langToKey;
  };
  const std::string project = (tmp_ / "proj").string();
  // The first step, on engine lists alone, picks kok-en for "", "en" and unmatched "de", ja finds
  // kok-ja and fr the native fr-FR voice. A favourite becomes the default for "" but not for fr,
  // and a designed fr voice then beats the native one. Project voices come first, skipping unknown
  // keys.
  const Step steps[] = {
      {"engine lists only",
       [] {},
       {{"", "kok-en"}, {"en", "kok-en"}, {"fr", "nat-fr"}, {"de", "kok-en"}, {"ja", "kok-ja"}}},
      {"a favourite", [&] { setVoiceUsually(app, "sys-en", true); }, {{"", "sys-en"}, {"fr", "nat-fr"}}},
      {"designed voices after favourites",
       [&] {
         DesignedVoiceRecord d{"design", "des-fr", "D", "fr", "", "", "", "", "", "", "qwen3", {}};
         ASSERT_NO_THROW(saveDesignedVoice(d));
       },
       {{"", "sys-en"}, {"fr", "des-fr"}, {"FR", "des-fr"}}},
      {"project voices first while a project is open",
       [&] {
         writeText(stdfs::path(project) / ".dravik_tts" / ".project_voices.json",
                   R"({"voices":[{"key":"missing"},{"key":"ost-en"},{"key":"kok-ja"}]})");
         // projectPath is written under app.mu.
         std::lock_guard lk(app.mu);
         app.projectPath = project;
       },
       {{"", "ost-en"}, {"ja", "kok-ja"}, {"fr", "des-fr"}}},
      {"a broken project list counts as empty",
       [&] { writeText(stdfs::path(project) / ".dravik_tts" / ".project_voices.json", "{"); },
       {{"", "sys-en"}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    s.change();
    for (const auto& [lang, key] : s.langToKey) EXPECT_EQ(getDefaultVoiceKey(app, lang), key) << "lang " << lang;
  }
  // With no project path, "ja" is still answered from the catalogue: kok-ja.
  EXPECT_EQ(getDefaultVoiceKeyForProject("", "ja"), "kok-ja");
}

TEST_F(VoiceLibraryTest, DefaultVoiceWaitsForAnAnnouncedImportWhenTheCatalogueIsEmpty) {
  // An import that brings a voice: the lookup made before it sees the voice.
  {
    // The announcement exists before the thread starts, so the lookup cannot find an empty
    // catalogue with no import pending; reset() ends it.
    auto announced = std::make_unique<VoiceImportAnnounced>();
    std::thread importer([&] {
      insert("('sys-en', 'system', 'S', 'en', NULL, NULL, NULL, NULL, NULL, 0, NULL)");
      announced.reset();
    });
    EXPECT_EQ(getDefaultVoiceKey(app, "en"), "sys-en");
    importer.join();
  }
  // An import that brings nothing for the language: the lookup ends with it,
  // not at the limit, which is an hour here (a lookup that misses the end
  // fails the guard instead of ending).
  {
    sql("DELETE FROM voices");
    auto announced = std::make_unique<VoiceImportAnnounced>();
    // The third argument is the wait limit.
    auto lookup = std::async(std::launch::async, [&] { return getDefaultVoiceKey(app, "fr", std::chrono::hours(1)); });
    announced.reset();
    // A minute is far below the hour limit, so readiness shows the lookup ended with the
    // announcement.
    ASSERT_EQ(lookup.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(lookup.get(), "");
  }
}

TEST_F(VoiceLibraryTest, CoverAndNameMaps) {
  const auto cover = dataDir() / "voices" / "design" / "v1" / "cover.png";
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  writeText(cover, png);
  const auto outside = tmp_ / "secret.png";
  writeText(outside, "secret");
  DesignedVoiceRecord a{"design", "a", "Alice", "en", "", "", "", "", "", cover.string(), "qwen3", {}};
  DesignedVoiceRecord b{"clone", "b", "Bob", "en", "", "", "", "", "", outside.string(), "qwen3", {}};
  DesignedVoiceRecord c{"custom", "c", "Cy", "en", "", "", "", "", "", "", "qwen3", {}};
  for (const auto& r : {a, b, c}) ASSERT_NO_THROW(saveDesignedVoice(r));
  insert("('s', 'system', 'Sys', 'en', NULL, NULL, NULL, NULL, NULL, 0, NULL)");
  sql("UPDATE voices SET cover = '/covers/s.png' WHERE key = 's'");

  // Duplicate, empty and unknown keys are dropped, leaving 4 entries.
  json covers = call("GetVoiceCoverMap", json::array({json::array({"a", "a", "", "b", "c", "s", "zz"})}));
  EXPECT_EQ(covers.size(), 4u);
  // A cover file inside dataDir()/voices is read and inlined as a data URL.
  EXPECT_EQ(covers["a"], "data:image/png;base64," + base64::encode(png));
  EXPECT_EQ(covers["b"], outside.string());  // only files in our voices folder are read
  // No cover gives "", and a system voice's stored cover comes back as stored.
  EXPECT_EQ(covers["c"], "");
  EXPECT_EQ(covers["s"], "/covers/s.png");
  stdfs::remove(cover);
  // Once the file is gone, the stored path is returned instead of a data URL.
  EXPECT_EQ(getVoiceCoverMap(app, {"a"})["a"], cover.string());

  // Duplicates, the empty key and unknown keys are dropped, and a null argument gives {}.
  EXPECT_EQ(call("GetVoiceNameMap", json::array({json::array({"a", "b", "a", "", "zz"})})).dump(),
            R"({"a":"Alice","b":"Bob"})");
  EXPECT_EQ(call("GetVoiceNameMap", json::array({nullptr})).dump(), "{}");
}

// Covers named by a voice pack are read only as pictures of a sensible size:
// a link to a system file, a FIFO, a device or a huge file is refused at
// once, and nothing of such a file reaches the page.
TEST_F(VoiceLibraryTest, CoversAreReadOnlyAsPictures) {
  // Puts a marker in the environment, so reading /proc/self/environ would show up in an answer.
  testing::ScopedEnv secret("PELL_TEST_SECRET", "cover-secret-2f9c");
  const auto folder = dataDir() / "voices" / "data_ostrel" / "covers";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  writeText(folder / "good.png", png);
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  writeText(folder / "good.webp", webp);
  writeText(folder / "text.png", "not a picture");
  writeText(folder / "huge.png", png);
  // 32 MiB plus one byte is 33554433, one past the 33554432 limit named in the error.
  stdfs::resize_file(folder / "huge.png", (uint64_t(32) << 20) + 1);
  stdfs::create_symlink("/proc/self/environ", folder / "environ.png");
  stdfs::create_symlink("/dev/zero", folder / "zero.png");
  // Opening a FIFO for reading waits for a writer, so this case shows the refusal comes before any
  // open.
  ASSERT_EQ(::mkfifo((folder / "fifo.png").c_str(), 0644), 0);
  struct Row {
    const char* file;
    std::string answer;  // the data URL, or a part of the error
  } rows[] = {
      {"good.png", "data:image/png;base64," + base64::encode(png)},
      {"good.webp", "data:image/webp;base64," + base64::encode(webp)},
      {"environ.png", "is a system file (/proc)"},
      {"fifo.png", "is not a regular file (a FIFO)"},
      {"zero.png", "is not a regular file (a device)"},
      {"huge.png", "is larger than 33554432 bytes"},
      {"text.png", "is not an image file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const std::string path = (folder / r.file).string();
    // Runs on its own thread so a read that blocks cannot hang the test; exceptions are turned
    // into "error: " text.
    auto answer = std::async(std::launch::async, [&] {
      try {
        return call("ReadLocalFileDataURL", {path}).get<std::string>();
      } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
      }
    });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 10 s";
      // Once a writer opens the FIFO, a blocked open or read returns, so answer.get() below can
      // finish.
      std::ofstream(folder / "fifo.png") << "x";  // lets a blocked read end
    }
    const std::string got = answer.get();
    if (r.answer.rfind("data:", 0) == 0) {
      EXPECT_EQ(got, r.answer);
    } else {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got.substr(0, 200);
      EXPECT_NE(got.find(r.answer), std::string::npos) << got.substr(0, 200);
    }
    // Under 4096 bytes means the answer is an error message, not file content.
    EXPECT_LT(got.size(), 4096u) << "an error, no file";
    EXPECT_EQ(got.find("cover-secret-2f9c"), std::string::npos);
  }

  // The cover map of the catalogue passes a refused cover on as its path.
  const auto linked = dataDir() / "voices" / "design" / "d" / "cover.png";
  stdfs::create_directories(linked.parent_path());
  stdfs::create_symlink("/proc/self/environ", linked);
  DesignedVoiceRecord d{"design", "d", "Dee", "en", "", "", "", "", "", linked.string(), "qwen3", {}};
  ASSERT_NO_THROW(saveDesignedVoice(d));
  // A refused cover is passed on as its stored path, not as an error.
  EXPECT_EQ(getVoiceCoverMap(app, {"d"})["d"], d.cover);
}

TEST_F(VoiceLibraryTest, VoiceFilesAsPathsOrInline) {
  // The qvz content includes a zero byte, so inline mode must send it as base64 rather than as
  // text.
  const auto voiceDir = dataDir() / "voices" / "design" / "d1";
  writeText(voiceDir / "voice.qvz", std::string("QVZ\0\x01\xff", 6));
  writeText(voiceDir / "style.json", R"({"a":1})");
  DesignedVoiceRecord des{
      "design", "d1", "D", "en",    "", (voiceDir / "voice.qvz").string(), (voiceDir / "style.json").string(),
      "",       "",   "",  "qwen3", {}};
  DesignedVoiceRecord gone{"custom", "d2", "D2", "fr", "",       (voiceDir / "missing.qvz").string(),
                           "",       "",   "",   "",   "ostrel", {}};
  DesignedVoiceRecord clone{"clone", "clone_1", "C", "ja", "",      (voiceDir / "voice.qvz").string(),
                            "",      "",        "",  "",   "qwen3", {}};
  for (const auto& r : {des, gone, clone}) ASSERT_NO_THROW(saveDesignedVoice(r));
  // Relative paths, Ostrel's with backslashes, stay as stored until the packs are installed.
  sql("INSERT INTO voices (key, type, lang, voice, default_voice, engine) VALUES "
      "('pack', 'system', 'en', 'data/en/p.json', 'data/en/p.wav', 'qwen3'),"
      "('ostrel:x', 'ostrel', 'en', NULL, 'data_ostrel\\en\\x\\ref.wav', 'ostrel'),"
      "('system:Alex', 'native', 'en-US', 'v', 'dv', 'system')");
  const std::string enc = base64::encode(std::string("QVZ\0\x01\xff", 6));
  const std::string qvz = (voiceDir / "voice.qvz").string();

  struct Case {
    const char* label;
    const char* key;
    const char* vocaldURL;
    std::string expected;
  };
  // Without VOCALD_URL files are given as paths. An outside server gets the JSON text and base64
  // file contents inline, leaving missing files out, while clone voices stay paths. The native
  // voice gives only key and language.
  const std::vector<Case> before = {
      {"operating-system voice", "system:Alex", "",
       R"({"mode":"path","voice_key":"system:Alex","voice_lang":"en-US"})"},
      {"designed voice, own server", "d1", "",
       R"({"mode":"path","voice_key":"d1","voice_json":")" + (voiceDir / "style.json").string() +
           R"(","default_voice":")" + qvz + R"(","voice_lang":"en"})"},
      {"designed voice, outside server", "d1", "http://10.0.0.2:9876",
       R"({"mode":"inline","voice_key":"d1","voice_json_content":"{\"a\":1}","default_voice_base64":")" + enc +
           R"(","voice_lang":"en"})"},
      {"missing file inline is left out", "d2", "http://10.0.0.2:9876",
       R"({"mode":"inline","voice_key":"d2","voice_lang":"fr"})"},
      {"cloned voice stays a path", "clone_1", "http://10.0.0.2:9876",
       R"({"mode":"path","voice_key":"clone_1","default_voice":")" + qvz + R"(","voice_lang":"ja"})"},
      {"pack not installed", "pack", "",
       R"({"mode":"path","voice_key":"pack","voice_json":"data/en/p.json","default_voice":"data/en/p.wav","voice_lang":"en"})"},
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.label);
    // Set or cleared on every case, so one case's server does not leak into the next.
    if (*c.vocaldURL) setenv("VOCALD_URL", c.vocaldURL, 1);
    else unsetenv("VOCALD_URL");
    EXPECT_EQ(call("GetVoiceFiles", json::array({c.key})).dump(), c.expected);
  };
  for (const Case& c : before) run(c);
  unsetenv("VOCALD_URL");

  // With both packs installed, relative paths resolve under their roots.
  const auto sysRoot = modelsDir();
  const auto ostRoot = tmp_ / "ostrel-dl";
  // The list files mark the packs as installed; with the saved Ostrel download path, relative
  // paths then resolve under each pack's voices folder.
  writeText(sysRoot / "voices" / "data" / "local_tts_voice_list.json", R"({"data":[]})");
  writeText(ostRoot / "voices" / "data_ostrel" / "ostrel_tts_voice_list.json", R"({"data":[]})");
  ASSERT_NO_THROW(saveModelDownloadPath("ostrel", ostRoot.string()));
  const std::vector<Case> after = {
      {"system pack", "pack", "",
       R"({"mode":"path","voice_key":"pack","voice_json":")" + (sysRoot / "voices/data/en/p.json").string() +
           R"(","default_voice":")" + (sysRoot / "voices/data/en/p.wav").string() + R"(","voice_lang":"en"})"},
      {"ostrel pack, backslash path", "ostrel:x", "",
       R"({"mode":"path","voice_key":"ostrel:x","default_voice":)" +
           json((ostRoot / "voices" / "data_ostrel\\en\\x\\ref.wav").string()).dump() + R"(,"voice_lang":"en"})"},
  };
  for (const Case& c : after) run(c);
  EXPECT_EQ(getSupportDirRecord(kAssetOstrel), ostRoot.string());

  // An unknown key throws OpError with the key in its message instead of returning an empty
  // answer.
  try {
    getVoiceFiles(app, "nobody");
    ADD_FAILURE() << "expected an error";
  } catch (const OpError& e) {
    EXPECT_STREQ(e.what(), "voice not found: nobody");
  }
}

}  // namespace
}  // namespace pell
