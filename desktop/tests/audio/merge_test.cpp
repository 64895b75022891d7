// Cell audio saves and document merges with real files and real ffmpeg.
#include "audio/merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "audio/cell_audio.h"
#include "audio/ffmpeg.h"
#include "base/base64.h"
#include "base/fs.h"
#include "core/app.h"
#include "core/audio_formats.h"
#include "core/bindings.h"
#include "core/project_layout.h"
#include "core/resource_server.h"
#include "core/tool_run.h"
#include "documents/audio_folders.h"
#include "documents/cell_data.h"
#include "documents/cell_data_json.h"
#include "documents/import.h"
#include "documents/project.h"
#include "support/cell_data_fixture.h"
#include "support/doc_test_util.h"
#include "support/fake_ffmpeg.h"
#include "support/fake_log_service.h"
#include "support/process_memory.h"
#include "support/small_disk.h"
#include "support/speech_wav.h"

namespace sfs = std::filesystem;
using namespace pell;
using pell::testing::callOp;
using pell::testing::speechWav;

namespace {

// Runs a command line of fixed test arguments and answers its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

double probeSeconds(const sfs::path& p) {
  return std::stod(sh("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'"));
}

std::string codecOf(const sfs::path& p) {
  std::string s =
      sh("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 '" + p.string() + "'");
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A 24 kHz mono tone made by ffmpeg (its WAV header carries a LIST chunk).
void makeTone(const sfs::path& p, double seconds, const std::string& extra = "") {
  sfs::create_directories(p.parent_path());
  sh("ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
     " -ar 24000 -ac 1 " + extra + " -y '" + p.string() + "'");
  ASSERT_TRUE(sfs::exists(p)) << p;
}

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = sfs::temp_directory_path() / ("audio-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sfs::remove_all(dir);
    sfs::create_directories(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / "dravik_audio");
    app.projectPath = dir.string();
    app.projectEpoch = 1;
    app.resource->setProject((dir / "dravik_audio").string(), 1);
  }
  void TearDown() override { sfs::remove_all(dir); }

  Cell cell(const std::string& id, const std::string& text, const std::string& status = "idle",
            const std::string& audioFile = "", const std::string& type = "") {
    Cell c;
    c.id = id;
    c.text = text;
    c.status = status;
    c.audioFile = audioFile;
    c.type = type;
    return c;
  }
  void saveDoc(const std::string& name, std::vector<Cell> cells) {
    FileData d;
    d.fileName = name;
    d.mode = "normal";
    d.cells = std::move(cells);
    saveFileData(app, d);
  }
  sfs::path audio(const std::string& rel) { return dir / "dravik_audio" / rel; }

  // An old project's shape: draft.txt and _draft.txt name one unmarked folder
  // draft.txt/, each with a spoken cell in it, beside an audiobook of it.
  void oldSharedFolder() {
    sfs::create_directories(audio("draft.txt"));
    int16_t voice = 1;
    for (const char* n : {"00001_One line.wav", "00002_Other.wav", "draft.txt.wav"})
      fs::writeFileAtomic(audio(std::string("draft.txt/") + n), speechWav(voice++, 2400));
    saveDoc("draft.txt", {cell("1", "One line.", "done", "draft.txt/00001_One line.wav"), cell("2", "Two.")});
    saveDoc("_draft.txt", {cell("1", "Intro."), cell("2", "Other.", "done", "draft.txt/00002_Other.wav")});
  }

  sfs::path dir;
  App app;
};

TEST_F(AudioTest, WavMergeJoinsDataChunksWithPauses) {
  makeTone(audio("n.txt/1.wav"), 1);
  makeTone(audio("n.txt/2.wav"), 1);
  makeTone(audio("n.txt/3.wav"), 1);
  // ffmpeg's header is longer than 44 bytes: the join must start at the data chunk.
  auto raw = fs::readFile(audio("n.txt/1.wav"));
  ASSERT_GT(audio::parseWav(*raw)->dataOffset, 44u);
  saveDoc("n.txt", {cell("a", "one", "done", "n.txt/1.wav", "heading1"), cell("b", "two", "done", "n.txt/2.wav"),
                    cell("c", "three", "done", "n.txt/3.wav")});

  EXPECT_EQ(mergeFileAudio(app, "n.txt", "wav"), "n.txt/n.txt.wav");
  auto merged = fs::readFile(audio("n.txt/n.txt.wav"));
  ASSERT_TRUE(merged);
  const size_t samples = 3 * 24000 + 19200 + 9600;  // heading pause, short pause, none after the last
  ASSERT_EQ(merged->size(), 44 + samples * 2);
  EXPECT_EQ(merged->substr(0, 44), audio::wavHeader(static_cast<uint32_t>(samples * 2)));
  // The pause after the heading is silence; the tone resumes right after it.
  size_t pauseStart = 44 + 24000 * 2;
  EXPECT_EQ(merged->substr(pauseStart, 19200 * 2), std::string(19200 * 2, '\0'));
  EXPECT_EQ(merged->substr(44 + (24000 + 19200) * 2, 2), raw->substr(audio::parseWav(*raw)->dataOffset, 2));
}

TEST_F(AudioTest, WavMergeSkipsHeaderOnlyPartsAndConvertsOtherFormats) {
  sfs::create_directories(audio("d.txt"));
  fs::writeFileAtomic(audio("d.txt/empty.wav"), audio::wavHeader(0));
  saveDoc("d.txt", {cell("a", "x", "done", "d.txt/empty.wav")});
  try {
    mergeFileAudio(app, "d.txt", "wav");
    FAIL() << "merge of nothing succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no audio to merge");
  }
  // A part left in MP3 after a format change is decoded, not joined as PCM.
  makeTone(audio("d.txt/1.mp3"), 1, "-c:a libmp3lame");
  makeTone(audio("d.txt/2.wav"), 1);
  saveDoc("d.txt",
          {cell("a", "x", "done", "d.txt/1.mp3"), cell("b", "y", "done", "d.txt/2.wav"), cell("c", "z", "idle")});
  mergeFileAudio(app, "d.txt", "wav");
  EXPECT_NEAR(probeSeconds(audio("d.txt/d.txt.wav")), 2.8, 0.1);  // two tones, a pause after each
}

TEST_F(AudioTest, Mp3MergeJoinsFramesWithoutTags) {
  makeTone(audio("m.txt/1.mp3"), 1, "-c:a libmp3lame -write_xing 0 -id3v2_version 0");
  makeTone(audio("m.txt/2.mp3"), 2, "-c:a libmp3lame -write_xing 0 -id3v2_version 0");
  saveDoc("m.txt", {cell("a", "x", "done", "m.txt/1.mp3"), cell("b", "y", "done", "m.txt/2.mp3")});
  mergeFileAudio(app, "m.txt", "mp3");
  EXPECT_EQ(*fs::readFile(audio("m.txt/m.txt.mp3")),
            *fs::readFile(audio("m.txt/1.mp3")) + *fs::readFile(audio("m.txt/2.mp3")));

  // ffmpeg's default output carries ID3v2 and an Info frame: both are dropped.
  makeTone(audio("m.txt/3.mp3"), 1, "-c:a libmp3lame");
  ASSERT_EQ(fs::readFile(audio("m.txt/3.mp3"))->substr(0, 3), "ID3");
  saveDoc("m.txt", {cell("a", "x", "done", "m.txt/3.mp3"), cell("b", "y", "done", "m.txt/2.mp3")});
  mergeFileAudio(app, "m.txt", "mp3");
  auto merged = *fs::readFile(audio("m.txt/m.txt.mp3"));
  EXPECT_NE(merged.substr(0, 3), "ID3");
  EXPECT_NEAR(probeSeconds(audio("m.txt/m.txt.mp3")), 3.0, 0.15);
}

// Cells in mixed formats (some left in WAV by an interrupted run, some in
// MP3 of another bit rate) are joined at one bit rate: players and ffprobe
// take the length from the first frame, and find the true one.
TEST_F(AudioTest, Mp3MergeOfMixedPartsHasOneBitRate) {
  const std::string mp3At = "-c:a libmp3lame -write_xing 0 -id3v2_version 0 -b:a ";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;  // cell file, how ffmpeg makes it
  } rows[] = {
      {"an mp3 then a wav", {{"1.mp3", mp3At + "64k"}, {"2.wav", ""}}},
      {"a wav then an mp3", {{"1.wav", ""}, {"2.mp3", mp3At + "64k"}}},
      {"mp3s of two bit rates", {{"1.mp3", mp3At + "64k"}, {"2.mp3", mp3At + "32k"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sfs::remove_all(audio("x.txt"));
    std::vector<Cell> cells;
    for (const auto& [file, how] : row.parts) {
      makeTone(audio("x.txt/" + file), 3, how);
      cells.push_back(cell(file, file, "done", "x.txt/" + file));
    }
    saveDoc("x.txt", cells);
    ASSERT_EQ(mergeFileAudio(app, "x.txt", "mp3"), "x.txt/x.txt.mp3");
    const std::string merged = *fs::readFile(audio("x.txt/x.txt.mp3"));
    EXPECT_TRUE(audio::mp3UniformFormat(merged));
    const double seconds = audio::mp3Seconds(merged).value_or(0);
    EXPECT_NEAR(seconds, 6.0, 0.2);
    EXPECT_NEAR(probeSeconds(audio("x.txt/x.txt.mp3")), seconds, 0.1);
  }
}

TEST_F(AudioTest, M4bHasOneChapterPerCellWithEscapedTitles) {
  makeTone(audio("book.epub.dir/1.wav"), 1);
  makeTone(audio("book.epub.dir/2.wav"), 2);
  const std::string longText(45, 'a');
  saveDoc("book.epub",
          {cell("a", "Intro\n[CHAPTER]=x;#", "done", "book.epub.dir/1.wav"),
           cell("b", longText, "done", "book.epub.dir/2.wav"), cell("c", "missing", "done", "book.epub.dir/gone.wav")});
  EXPECT_EQ(mergeFileAudio(app, "book.epub", "m4b"), "book.epub.dir/book.epub.dir.m4b");
  sfs::path out = audio("book.epub.dir/book.epub.dir.m4b");
  EXPECT_EQ(codecOf(out), "aac");
  EXPECT_NEAR(probeSeconds(out), 3.0, 0.1);
  std::string chapters = sh("ffprobe -v error -show_chapters -of compact '" + out.string() + "'");
  EXPECT_NE(chapters.find("start_time=0.000000|end=1000|end_time=1.000000|tag:title=Intro"), std::string::npos)
      << chapters;
  EXPECT_NE(chapters.find("start=1000|start_time=1.000000|end=3000"), std::string::npos) << chapters;
  EXPECT_NE(chapters.find("tag:title=" + std::string(40, 'a') + "..."), std::string::npos) << chapters;
  EXPECT_EQ(std::count(chapters.begin(), chapters.end(), '\n'), 2);  // the newline injected no chapter
  for (auto& e : sfs::directory_iterator(audio("book.epub.dir")))
    EXPECT_EQ(e.path().filename().string().find("_concat_list"), std::string::npos);
}

// Asked to, the merge answers the cells whose audio the merged file holds, in
// order: a cell whose file is gone, one whose file holds no audio and one not
// done are not among them. Without the question it answers the path alone.
TEST_F(AudioTest, TheMergeAnswersTheCellsItJoined) {
  makeTone(audio("j.txt/1.wav"), 1);
  makeTone(audio("j.txt/3.wav"), 1);
  fs::writeFileAtomic(audio("j.txt/4.wav"), "not audio, only text");
  saveDoc("j.txt", {cell("a", "one", "done", "j.txt/1.wav"), cell("b", "two", "done", "j.txt/gone.wav"),
                    cell("c", "three", "done", "j.txt/3.wav"), cell("d", "four", "done", "j.txt/4.wav"),
                    cell("e", "five", "idle")});
  auto call = [&](const json& args) { return (*allBindings().find("MergeFileAudio"))(app, args); };
  auto error = [&](const json& args) {
    try {
      call(args);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string joined = R"([{"id":"a","audioFile":"j.txt/1.wav"},{"id":"c","audioFile":"j.txt/3.wav"}])";
  for (const std::string format : {"wav", "mp3", "m4b"}) {
    SCOPED_TRACE(format);
    const std::string path = "j.txt/j.txt." + format;
    EXPECT_EQ(call({"j.txt", format}), json(path));
    EXPECT_EQ(call({"j.txt", format, false}), json(path));
    EXPECT_EQ(call({"j.txt", format, true}).dump(), R"({"path":")" + path + R"(","joined":)" + joined + "}");
  }
  EXPECT_EQ(error({"j.txt", "wav", "yes"}), "MergeFileAudio: argument 3: boolean expected");
  EXPECT_EQ(error({"j.txt"}), "MergeFileAudio: expected 2 or 3 argument(s)");
  EXPECT_EQ(error({"none.txt", "wav", true}).rfind("open ", 0), 0u);
}

// A cell file emptied behind the program's back: the batch speaks it again
// (it does not exist in the format), and a merge leaves it out.
TEST_F(AudioTest, AnEmptiedCellFileCountsAsMissing) {
  makeTone(audio("e.txt/1.m4a"), 1, "-c:a aac");
  makeTone(audio("e.txt/2.m4a"), 2, "-c:a aac");
  fs::writeFileAtomic(audio("e.txt/3.m4a"), "");
  saveDoc("e.txt", {cell("a", "one", "done", "e.txt/1.m4a"), cell("b", "two", "done", "e.txt/2.m4a"),
                    cell("c", "three", "done", "e.txt/3.m4a")});
  EXPECT_TRUE(checkAudioFileExists(app, "e.txt/1.m4a", "m4a"));
  EXPECT_FALSE(checkAudioFileExists(app, "e.txt/3.m4a", "m4a"));
  EXPECT_FALSE(checkAudioFileExists(app, "e.txt/4.m4a", "m4a"));
  EXPECT_EQ(mergeFileAudio(app, "e.txt", "m4b"), "e.txt/e.txt.m4b");
  EXPECT_NEAR(probeSeconds(audio("e.txt/e.txt.m4b")), 3.0, 0.1);
}

// An MP3 run, then a WAV run that discarded its cell files: the cells name
// WAV files that are gone while the MP3 files of the first run remain. The
// question before a run and the merge look at the same file.
TEST_F(AudioTest, TheGeneratedCheckLooksAtTheFileTheMergeReads) {
  makeTone(audio("f.txt/00001_one.mp3"), 1, "-c:a libmp3lame");
  makeTone(audio("f.txt/00002_two.wav"), 1);
  saveDoc("f.txt", {cell("a", "one", "done", "f.txt/00001_one.wav"), cell("b", "two", "done", "f.txt/00002_two.wav")});
  struct Case {
    const char* audioFile;
    const char* format;
    bool exists;
  } cases[] = {
      {"f.txt/00001_one.wav", "mp3", false},  // the MP3 beside it is not the cell's file
      {"f.txt/00001_one.wav", "wav", false}, {"f.txt/00002_two.wav", "wav", true},
      {"f.txt/00002_two.wav", "mp3", false},  // another format than the run's
      {"f.txt/00001_one.mp3", "mp3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.audioFile) + " " + c.format);
    EXPECT_EQ(checkAudioFileExists(app, c.audioFile, c.format), c.exists);
  }
}

TEST_F(AudioTest, Mp3PlayingTimeFromItsFrames) {
  struct Case {
    const char* name;
    double seconds;
    std::string options;
  } cases[] = {
      {"plain.mp3", 1.0, "-c:a libmp3lame -write_xing 0 -id3v2_version 0"},
      {"tagged.mp3", 2.5, "-c:a libmp3lame"},
      {"fast.mp3", 3.0, "-c:a libmp3lame -b:a 160k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeTone(audio(c.name), c.seconds, c.options);
    auto secs = audio::mp3Seconds(*fs::readFile(audio(c.name)));
    ASSERT_TRUE(secs);
    // The frames hold the encoder's delay and padding besides the tone.
    EXPECT_NEAR(*secs, c.seconds, 0.08);
  }
  EXPECT_FALSE(audio::mp3Seconds("not audio at all"));
  EXPECT_FALSE(audio::mp3Seconds(""));
}

// Each chapter starts where the parts before it end, as ffmpeg measures them.
// Parts in mixed formats (the audio format changed between generations) are
// joined through WAV copies, which are gone afterwards.
TEST_F(AudioTest, M4bChaptersFollowThePartLengths) {
  struct Case {
    const char* name;
    std::array<const char*, 3> parts;
    std::array<const char*, 3> options;
  } cases[] = {
      {"mp3", {"1.mp3", "2.mp3", "3.mp3"}, {"-c:a libmp3lame", "-c:a libmp3lame -write_xing 0", "-c:a libmp3lame"}},
      {"wav, mp3, wav", {"1.wav", "2.mp3", "3.wav"}, {"", "-c:a libmp3lame", ""}},
  };
  const double lengths[] = {1, 2, 1.5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(audio("n.txt"));
    std::vector<Cell> cells;
    std::set<std::string> files{"n.txt.m4b", std::string(kAudioFolderMarker)};
    for (size_t i = 0; i < 3; ++i) {
      makeTone(audio(std::string("n.txt/") + c.parts[i]), lengths[i], c.options[i]);
      cells.push_back(cell(std::to_string(i), "part", "done", std::string("n.txt/") + c.parts[i]));
      files.insert(c.parts[i]);
    }
    saveDoc("n.txt", cells);
    ASSERT_EQ(mergeFileAudio(app, "n.txt", "m4b"), "n.txt/n.txt.m4b");
    sfs::path out = audio("n.txt/n.txt.m4b");
    EXPECT_NEAR(probeSeconds(out), 4.5, 0.2);
    std::string chapters =
        sh("ffprobe -v error -show_chapters -of csv=p=0 -show_entries chapter=start_time '" + out.string() + "'");
    std::vector<double> starts;
    for (size_t p = 0, nl; (nl = chapters.find('\n', p)) != std::string::npos; p = nl + 1)
      starts.push_back(std::stod(chapters.substr(p, nl - p)));
    ASSERT_EQ(starts.size(), 3u) << chapters;
    const double first = probeSeconds(audio(std::string("n.txt/") + c.parts[0])),
                 second = probeSeconds(audio(std::string("n.txt/") + c.parts[1]));
    EXPECT_NEAR(starts[1], first, 0.08);
    EXPECT_NEAR(starts[2], first + second, 0.1);
    std::set<std::string> left;
    for (auto& e : sfs::directory_iterator(audio("n.txt"))) left.insert(e.path().filename().string());
    EXPECT_EQ(left, files);
  }
}

TEST(AudioMergeText, MetadataListAndTitles) {
  EXPECT_EQ(concatListLine("/a/it's.wav"), "file '/a/it'\\''s.wav'");
  EXPECT_EQ(ffmetadataText("book.epub.dir", {{0, 1000, "a=b;c#d\\e\nf"}}),
            ";FFMETADATA1\ntitle=book.epub.dir\n[CHAPTER]\nTIMEBASE=1/"
            "1000\nSTART=0\nEND=1000\ntitle=a\\=b\\;c\\#d\\\\e\\\nf");
  EXPECT_EQ(chapterTitle(std::string(40, 'x')), std::string(40, 'x'));
  EXPECT_EQ(chapterTitle("ééééééééééééééééééééééééééééééééééééééééé"), "éééééééééééééééééééééééééééééééééééééééé...");
}

TEST(AudioMergeText, EffectsFilterClampsFactors) {
  struct Case {
    double speed, pitch, volume;
    const char* chain;
  } cases[] = {
      {1, 1, 1, ""},
      {1.25, 1, 1, "atempo=1.2500"},
      {1, 0.8, 2, "asetrate=24000*0.8000,aresample=24000,volume=2.0000"},
      {3, 1, -1, "atempo=2.0000,volume=0.0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(audioEffectsFilter(c.speed, c.pitch, c.volume), c.chain);
}

TEST_F(AudioTest, CleanCellAudioRemovesOnlyThatFormat) {
  for (const char* n : {"00001_a.wav", "00002_b.wav", "notes.txt.wav", "00001_a.mp3", "00003_C.WAV"})
    sfs::create_directories(audio("notes.txt")), fs::writeFileAtomic(audio(std::string("notes.txt/") + n), "x");
  cleanCellAudio(app, "notes.txt", "wav");
  std::set<std::string> left;
  for (auto& e : sfs::directory_iterator(audio("notes.txt"))) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt.wav", "00001_a.mp3", "00003_C.WAV"}));
}

TEST_F(AudioTest, SaveRawAudioWritesConvertsAndMarksDone) {
  sfs::path src = dir / "tone.wav";
  makeTone(src, 1, "-c:a pcm_s16le");
  const std::string b64 = base64::encode(*fs::readFile(src));
  saveDoc("notes.epub", {cell("a", "first"), cell("b", "second"), cell("c", "Hello world again")});

  auto r = saveRawAudio(app, "notes.epub", "c", b64, "", 1, 1, 1);
  EXPECT_EQ(r.cell.status, "done");
  EXPECT_EQ(r.cell.audioFile, "notes.epub.dir/00003_Hello worl.wav");
  EXPECT_TRUE(r.audioExists);
  EXPECT_NE(r.audioUrl.find("/resource/project/1/notes.epub.dir/00003_Hello%20worl.wav?token="), std::string::npos);
  EXPECT_EQ(loadFileData(app, "notes.epub").cellList()[2].status, "done");

  r = saveRawAudio(app, "notes.epub", "a", b64, "m4a", 2.0, 1, 1);
  sfs::path m4a = audio("notes.epub.dir/00001_first.m4a");
  EXPECT_EQ(codecOf(m4a), "aac");
  EXPECT_NEAR(probeSeconds(m4a), 0.5, 0.1);  // speed 2 halves the duration
  for (auto& e : sfs::directory_iterator(audio("notes.epub.dir")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// The save says what was spoken: a cell whose text or voice is no longer that
// is not marked done with it, and nothing is written.
TEST_F(AudioTest, SaveRawAudioMarksDoneOnlyWhatWasSpokenFromTheCellAsItIs) {
  sfs::path src = dir / "tone.wav";
  makeTone(src, 1, "-c:a pcm_s16le");
  const std::string b64 = base64::encode(*fs::readFile(src));
  const Bindings::Handler* save = allBindings().find("SaveRawAudio");
  ASSERT_NE(save, nullptr);
  struct Case {
    const char* label;
    json spoken;  // null: the seven arguments of older callers
    double speed;
    std::string error;  // "" when saved and done
  } cases[] = {
      {"as it is", json{{"text", "Now it reads so."}, {"voiceKey", "k1"}}, 1, ""},
      {"older callers say nothing", json(), 1, ""},
      {"text edited", json{{"text", "Then it read so."}, {"voiceKey", "k1"}}, 1,
       "cell changed since its audio was made: its text was edited"},
      {"other voice", json{{"text", "Now it reads so."}, {"voiceKey", "k0"}}, 1,
       "cell changed since its audio was made: its voice was changed"},
      {"other speed", json{{"text", "Now it reads so."}, {"voiceKey", "k1"}}, 1.5,
       "cell changed since its audio was made: its voice was changed"},
      {"no voice key", json{{"text", "Now it reads so."}}, 1, "SaveRawAudio: argument 8: \"voiceKey\" text expected"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "s" + std::to_string(n++) + ".txt";
    Cell stale = cell("a", "Now it reads so.", "stale", name + "/00001_Then it re.wav");
    stale.voiceParams = VoiceParams{"k1", 1, 1, 1};
    saveDoc(name, {stale});
    json args = json::array({name, "a", b64, "wav", c.speed, 1, 1});
    if (!c.spoken.is_null()) args.push_back(c.spoken);
    std::string error;
    try {
      (*save)(app, args);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    const Cell stored = loadFileData(app, name).cellList()[0];
    if (c.error.empty()) {
      EXPECT_EQ(stored.status, "done");
      EXPECT_EQ(stored.audioFile, name + "/00001_Now it rea.wav");
    } else {
      EXPECT_EQ(stored, stale);
      EXPECT_FALSE(sfs::exists(audio(name)));
    }
  }
}

// Positions shift when a paragraph above is deleted or inserted, so two live
// cells can come to the same position and text head: the save for one never
// replaces the file another cell names (nor that of a deleted cell, which an
// undo brings back), and a merge holds each cell's own speech once.
TEST_F(AudioTest, SavesAfterPositionsShiftNeverReplaceAnotherCellsFile) {
  const std::vector<Cell> story = {cell("alpha", "Alpha starts the story of the night."),
                                   cell("climbed", "The keeper climbed the stairs of the tower very slowly."),
                                   cell("lit", "The keeper lit the lamp."), cell("zulu", "Zulu ends the story.")};
  struct Row {
    const char* name;
    std::function<void(std::vector<Cell>&)> shift;                       // the edit after every cell was spoken
    const char* respoken;                                                // the cell spoken again after it
    const char* kept;                                                    // the cell whose file it used to overwrite
    const char* file;                                                    // the respoken cell's new file
    std::function<void(std::vector<Cell>&, const Cell& removed)> after;  // e.g. an undo
  } rows[] = {
      {"a deletion above", [](std::vector<Cell>& c) { c.erase(c.begin()); }, "lit", "climbed",
       "s.txt/00002_The keeper (2).wav", nullptr},
      {"an insertion above", [&](std::vector<Cell>& c) { c.insert(c.begin(), cell("new", "A new first line.")); },
       "climbed", "lit", "s.txt/00003_The keeper (2).wav", nullptr},
      {"a deletion undone after the save", [](std::vector<Cell>& c) { c.erase(c.begin() + 1); }, "lit", "climbed",
       "s.txt/00002_The keeper (2).wav",
       [](std::vector<Cell>& c, const Cell& removed) { c.insert(c.begin() + 1, removed); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sfs::remove_all(audio("s.txt"));
    saveDoc("s.txt", story);
    std::map<std::string, std::string> spoken;  // cell id -> its latest WAV
    int16_t voice = 100;
    auto speak = [&](const std::string& id) {
      spoken[id] = speechWav(voice++, 2400);
      return saveRawAudio(app, "s.txt", id, base64::encode(spoken[id]), "wav", 1, 1, 1).cell.audioFile;
    };
    std::map<std::string, std::string> files;
    for (const Cell& c : story) files[c.id] = speak(c.id);
    ASSERT_EQ(files["climbed"], "s.txt/00002_The keeper.wav");
    ASSERT_EQ(files["lit"], "s.txt/00003_The keeper.wav");

    FileData d = loadFileData(app, "s.txt");
    const std::vector<Cell> before = d.cellList();
    row.shift(d.cellList());
    saveFileData(app, d);
    const std::string keptBytes = *fs::readFile(audio(files[row.kept]));
    const std::string respokenFile = speak(row.respoken);
    EXPECT_EQ(respokenFile, row.file);
    EXPECT_EQ(*fs::readFile(audio(files[row.kept])), keptBytes);
    EXPECT_EQ(*fs::readFile(audio(respokenFile)), spoken[row.respoken]);
    if (row.after) {
      d = loadFileData(app, "s.txt");
      const Cell removed = *std::find_if(before.begin(), before.end(), [&](const Cell& c) {
        return std::none_of(d.cellList().begin(), d.cellList().end(), [&](const Cell& l) { return l.id == c.id; });
      });
      row.after(d.cellList(), removed);
      saveFileData(app, d);
    }

    // The merge: every done cell's own speech once, in order, with the pauses between.
    d = loadFileData(app, "s.txt");
    std::string expected;
    const auto& cells = d.cellList();
    for (size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].status != "done") continue;
      expected += spoken[cells[i].id].substr(44);
      if (i + 1 < cells.size()) expected += std::string(9600 * 2, '\0');
    }
    ASSERT_EQ(mergeFileAudio(app, "s.txt", "wav"), "s.txt/s.txt.wav");
    EXPECT_EQ(fs::readFile(audio("s.txt/s.txt.wav"))->substr(44), expected);
  }
}

std::map<std::string, std::string> treeOf(const sfs::path& root);

// Every file of the folder with its bytes, without its marker (which a later
// deletion of the name rewrites): the audio a deletion kept.
std::map<std::string, std::string> audioIn(const sfs::path& folder) {
  auto tree = treeOf(folder);
  tree.erase(std::string(kAudioFolderMarker));
  return tree;
}

// Every file below dravik_audio that the document names: its cells' audio
// and its merged file (when it has one), with their bytes.
std::map<std::string, std::string> namedAudio(App& app, const sfs::path& audioRoot, const std::string& doc) {
  std::map<std::string, std::string> out;
  const FileData d = loadFileData(app, doc);
  for (const Cell& c : *d.cells)
    if (!c.audioFile.empty()) out[c.audioFile] = fs::readFile(audioRoot / c.audioFile).value_or("(gone)");
  FullAudioInfo merged = getFullAudioInfo(app, doc, "wav");
  out["merged"] = merged.exists ? merged.url.substr(0, merged.url.find('?')) : "(none)";
  return out;
}

// Names that the folder rule maps to one folder: each document has a folder
// of its own, so that whatever is done to one leaves every file of the other
// byte for byte, whichever of the two had audio first.
TEST_F(AudioTest, DocumentsWhoseNamesGiveOneFolderKeepTheirAudioApart) {
  const std::pair<std::string, std::string> pairs[] = {
      {"_draft.txt", "draft.txt"}, {".notes.txt", "notes.txt"}, {"Part 1: Start.txt", "Part 1_ Start.txt"},
      {"a__b.txt", "a_b.txt"},     {"Chapter 1.", "Chapter 1"}, {"book.epub.dir", "book.epub"},
  };
  int16_t voice = 1;
  auto speak = [&](const std::string& doc, const std::string& id) {
    saveRawAudio(app, doc, id, base64::encode(speechWav(voice++, 2400)), "wav", 1, 1, 1);
  };
  auto giveAudio = [&](const std::string& doc) {
    saveDoc(doc, {cell("1", "One line."), cell("2", "Two lines.")});
    speak(doc, "1");
    mergeFileAudio(app, doc, "wav");
  };
  struct Op {
    const char* name;
    std::function<void(const std::string& doc)> run;
  } ops[] = {
      {"generate", [&](const std::string& doc) { speak(doc, "2"); }},
      {"merge", [&](const std::string& doc) { mergeFileAudio(app, doc, "wav"); }},
      {"rename", [&](const std::string& doc) { renameFile(app, doc, "renamed"); }},
      {"delete with audio", [&](const std::string& doc) { deleteFileAudio(app, doc); }},
      {"discard paragraph audio", [&](const std::string& doc) { cleanCellAudio(app, doc, "wav"); }},
  };
  for (const auto& [first, second] : pairs) {
    for (const bool actingFirst : {true, false}) {
      const std::string acting = actingFirst ? first : second, other = actingFirst ? second : first;
      for (const Op& op : ops) {
        SCOPED_TRACE(acting + " then " + op.name + ", beside " + other + (actingFirst ? " (spoken after)" : ""));
        sfs::remove_all(dir / "dravik_audio");
        sfs::remove_all(dir / ".dravik_tts" / "files");
        sfs::create_directories(dir / ".dravik_tts" / "files");
        std::map<std::string, std::string> kept;
        if (!actingFirst) giveAudio(other), kept = namedAudio(app, dir / "dravik_audio", other);
        giveAudio(acting);
        if (actingFirst) giveAudio(other), kept = namedAudio(app, dir / "dravik_audio", other);
        ASSERT_NE(kept.at("merged"), "(none)");
        op.run(acting);
        EXPECT_EQ(namedAudio(app, dir / "dravik_audio", other), kept);
      }
    }
  }

  // A document without audio renamed to a name whose folder is another's
  // is not shown that audio, and its own goes elsewhere.
  sfs::remove_all(dir / "dravik_audio");
  giveAudio("draft.txt");
  const auto kept = namedAudio(app, dir / "dravik_audio", "draft.txt");
  saveDoc("x.txt", {cell("1", "One line.")});
  EXPECT_EQ(renameFile(app, "x.txt", "_draft").fileName, "_draft.txt");
  EXPECT_FALSE(getFullAudioInfo(app, "_draft.txt", "wav").exists);
  EXPECT_FALSE(hasFileAudioDir(app, "_draft.txt"));
  speak("_draft.txt", "1");
  EXPECT_EQ(loadFileData(app, "_draft.txt").cellList()[0].audioFile, "draft.txt (2)/00001_One line.wav");
  EXPECT_EQ(mergeFileAudio(app, "_draft.txt", "wav"), "draft.txt (2)/draft.txt (2).wav");
  EXPECT_EQ(namedAudio(app, dir / "dravik_audio", "draft.txt"), kept);
}

// A project from before folders were told apart, whose two documents
// already share one folder: each keeps its cells' audio where it is, neither
// is shown the merged file there (it may be either's), and nothing done to
// one of them moves or removes a file there; new audio goes to a folder of
// the document's own.
TEST_F(AudioTest, TwoDocumentsAlreadySharingAFolderEachGetTheirOwn) {
  oldSharedFolder();
  const auto shared = treeOf(audio("draft.txt"));
  for (const char* doc : {"draft.txt", "_draft.txt"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(getFullAudioInfo(app, doc, "wav").exists);
    EXPECT_FALSE(hasFileAudioDir(app, doc));
  }
  EXPECT_TRUE(checkAudioFileExists(app, "draft.txt/00002_Other.wav", "wav"));

  saveRawAudio(app, "_draft.txt", "1", base64::encode(speechWav(7, 2400)), "wav", 1, 1, 1);
  EXPECT_EQ(loadFileData(app, "_draft.txt").cellList()[0].audioFile, "draft.txt (2)/00001_Intro.wav");
  EXPECT_EQ(mergeFileAudio(app, "_draft.txt", "wav"), "draft.txt (2)/draft.txt (2).wav");
  EXPECT_TRUE(getFullAudioInfo(app, "_draft.txt", "wav").exists);
  // Both of its cells, with a pause between.
  EXPECT_EQ(fs::readFile(audio("draft.txt (2)/draft.txt (2).wav"))->size(), 44u + (2400 + 9600 + 2400) * 2);
  saveRawAudio(app, "draft.txt", "2", base64::encode(speechWav(8, 2400)), "wav", 1, 1, 1);
  EXPECT_EQ(loadFileData(app, "draft.txt").cellList()[1].audioFile, "draft.txt (3)/00002_Two.wav");
  cleanCellAudio(app, "draft.txt", "wav");
  deleteFileAudio(app, "_draft.txt");
  EXPECT_FALSE(sfs::exists(audio("draft.txt (2)")));
  EXPECT_EQ(renameFile(app, "draft.txt", "final").cellList()[0].audioFile, "draft.txt/00001_One line.wav");
  // Marked as no one's once one of the two had audio elsewhere; every file as it was.
  auto marked = shared;
  marked[std::string(kAudioFolderMarker)] = std::string(kSharedAudioFolderMark);
  EXPECT_EQ(treeOf(audio("draft.txt")), marked);
}

// A project from before folders were told apart, whose two documents share
// one folder with an old merged file, and one of them renamed (its cells keep
// naming audio there) or not: whatever is then done to either, every file in
// the shared folder stays, the renamed one's audio stays its own, and no
// document is offered the shared merged file as its audiobook.
TEST_F(AudioTest, AnOldSharedFolderStaysEachSharersAfterOneIsRenamed) {
  auto speakAll = [&](const std::string& doc) {
    FileData d = loadFileData(app, doc);
    int16_t voice = 20;
    for (const Cell& c : *d.cells)
      saveRawAudio(app, doc, c.id, base64::encode(speechWav(voice++, 2400)), "wav", 1, 1, 1);
  };
  struct Case {
    const char* name;
    bool rename;  // _draft.txt renamed to "notes" first
    std::function<void(const std::string& renamed)> road;
  } cases[] = {
      {"merge then discard paragraph audio", true,
       [&](const std::string&) {
         mergeFileAudio(app, "draft.txt", "wav");
         cleanCellAudio(app, "draft.txt", "wav");
       }},
      {"delete with audio", true,
       [&](const std::string&) {
         deleteFile(app, "draft.txt");
         deleteFileAudio(app, "draft.txt");
       }},
      {"regenerate all", true, [&](const std::string&) { speakAll("draft.txt"); }},
      {"the renamed one regenerates all", true, [&](const std::string& renamed) { speakAll(renamed); }},
      {"regenerate all, no rename", false, [&](const std::string&) { speakAll("draft.txt"); }},
      {"the other regenerates all, no rename", false, [&](const std::string&) { speakAll("_draft.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(dir / "dravik_audio");
    sfs::remove_all(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / ".dravik_tts" / "files");
    oldSharedFolder();
    const auto shared = fs::readFile(audio("draft.txt/draft.txt.wav"));
    const std::string renamed = c.rename ? renameFile(app, "_draft.txt", "notes").fileName : "_draft.txt";
    const auto kept = fs::readFile(audio("draft.txt/00002_Other.wav"));
    c.road(renamed);

    // The renamed one's cell still has its audio, and its merge holds it.
    FileData r = loadFileData(app, renamed);
    for (const Cell& cell : *r.cells) {
      if (cell.status != "done") continue;
      EXPECT_TRUE(sfs::is_regular_file(audio(cell.audioFile))) << cell.audioFile;
    }
    if (r.cellList()[1].audioFile == "draft.txt/00002_Other.wav") {
      EXPECT_EQ(fs::readFile(audio("draft.txt/00002_Other.wav")), kept);
    }
    EXPECT_NO_THROW(mergeFileAudio(app, renamed, "wav"));
    // The old merged file is no one's: still there, offered to none.
    EXPECT_EQ(fs::readFile(audio("draft.txt/draft.txt.wav")), shared);
    for (const std::string& doc : {std::string("draft.txt"), renamed}) {
      if (!sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) continue;
      SCOPED_TRACE(doc);
      const FullAudioInfo info = getFullAudioInfo(app, doc, "wav");
      EXPECT_EQ(info.url.find("/draft.txt/draft.txt.wav"), std::string::npos) << info.url;
      deleteFileAudio(app, doc);
      EXPECT_EQ(fs::readFile(audio("draft.txt/draft.txt.wav")), shared);
    }
  }
}

// A document deleted with its audio kept, then another renamed to its name,
// or a new one of that name: the kept audio stays the deleted document's
// (never merged over, never offered, never removed with the other's), and
// each of the others has its one folder. A folder kept by a deletion from
// before such folders were told apart (its marker names the document) makes
// the rename answer "name_audio_kept".
TEST_F(AudioTest, AudioKeptByADeletedDocumentStaysItsOwn) {
  struct Case {
    const char* name;
    bool oldKeep;          // the kept folder's marker still names the deleted document
    const char* newcomer;  // renamed to "draft", or "" for a new document of that name
  } cases[] = {
      {"rename of one with its own folder", false, "_draft.txt"},
      {"rename of one without audio", false, "x.txt"},
      {"a new document of that name", false, ""},
      {"rename, kept before markers told deletions apart", true, "_draft.txt"},
      {"rename without audio, kept before", true, "x.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(dir / "dravik_audio");
    sfs::remove_all(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / ".dravik_tts" / "files");
    int16_t voice = 1;
    for (const char* doc : {"draft.txt", "_draft.txt"}) {
      saveDoc(doc, {cell("1", "One line.")});
      saveRawAudio(app, doc, "1", base64::encode(speechWav(voice++, 2400)), "wav", 1, 1, 1);
      mergeFileAudio(app, doc, "wav");
    }
    saveDoc("x.txt", {cell("1", "Other words.")});
    deleteFile(app, "draft.txt");
    if (c.oldKeep) markAudioDir(audio("draft.txt"), "draft.txt");
    const auto kept = audioIn(audio("draft.txt"));

    std::string doc = "draft.txt";
    if (*c.newcomer) {
      try {
        doc = renameFile(app, c.newcomer, "draft").fileName;
        EXPECT_FALSE(c.oldKeep) << "renamed";
      } catch (const OpError& e) {
        EXPECT_TRUE(c.oldKeep) << e.what();
        EXPECT_STREQ(e.what(), "name_audio_kept");
        doc = c.newcomer;
      }
    } else {
      saveDoc(doc, {cell("1", "A new line.")});
    }
    EXPECT_NE(documentAudioDirName(app, doc), "draft.txt");
    EXPECT_FALSE(getFullAudioInfo(app, doc, "wav").url.find("/draft.txt/") != std::string::npos);
    saveRawAudio(app, doc, "1", base64::encode(speechWav(voice++, 2400)), "wav", 1, 1, 1);
    const std::string merged = mergeFileAudio(app, doc, "wav");
    EXPECT_FALSE(merged.starts_with("draft.txt/")) << merged;
    EXPECT_EQ(documentAudioDirName(app, doc) + "/" + documentAudioDirName(app, doc) + ".wav", merged);
    EXPECT_TRUE(getFullAudioInfo(app, doc, "wav").exists);
    deleteFile(app, doc);
    deleteFileAudio(app, doc);
    EXPECT_FALSE(sfs::exists(audio(merged)));
    // Its marker names no document (a later deletion of the name rewrites it).
    EXPECT_EQ(audioIn(audio("draft.txt")), kept);
    EXPECT_TRUE(fs::readFile(audio("draft.txt") / kAudioFolderMarker).value_or("").starts_with(c.oldKeep ? "d" : "/"));
  }
}

// Documents of one name deleted one after another, the earlier ones keeping
// their audio: a later deletion with audio removes only the folder that its
// own document had, never one an earlier deletion kept, whether the later
// document was imported anew or renamed into the name, and whatever it spoke.
TEST_F(AudioTest, ADeletionWithAudioRemovesOnlyItsOwnDocumentsFolder) {
  struct Generation {
    bool renamed;    // another document renamed to "draft", else a new document of that name
    bool spoken;     // it has audio (a cell and its audiobook)
    bool withAudio;  // deleted with "Delete audio"
  };
  struct Case {
    const char* name;
    std::vector<Generation> generations;
  } cases[] = {
      {"a new one without audio", {{false, true, false}, {false, false, true}}},
      {"one renamed into the name, without audio", {{false, true, false}, {true, false, true}}},
      {"three generations, the last without audio", {{false, true, false}, {false, true, false}, {false, false, true}}},
      {"three generations, the last renamed in", {{false, true, false}, {false, true, false}, {true, false, true}}},
      {"a new one with audio of its own", {{false, true, false}, {false, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(dir / "dravik_audio");
    sfs::remove_all(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / ".dravik_tts" / "files");
    int16_t voice = 1;
    std::map<std::string, std::map<std::string, std::string>> kept;  // folder -> its audio
    std::string removed;                                             // the folder the last deletion removes
    for (const Generation& g : c.generations) {
      std::string doc = "draft.txt";
      if (g.renamed) {
        saveDoc("x.txt", {cell("1", "Other words.")});
        doc = renameFile(app, "x.txt", "draft").fileName;
        ASSERT_EQ(doc, "draft.txt");
      } else {
        saveDoc(doc, {cell("1", "One line.")});
      }
      std::string own;
      if (g.spoken) {
        saveRawAudio(app, doc, "1", base64::encode(speechWav(voice++, 2400)), "wav", 1, 1, 1);
        mergeFileAudio(app, doc, "wav");
        own = documentAudioDirName(app, doc);
        ASSERT_FALSE(kept.count(own)) << own;
      }
      deleteFile(app, doc);
      if (g.withAudio) {
        deleteFileAudio(app, doc);
        removed = own;
      } else if (!own.empty()) {
        kept[own] = audioIn(audio(own));
      }
    }
    ASSERT_FALSE(kept.empty());
    for (const auto& [folder, files] : kept) {
      SCOPED_TRACE(folder);
      ASSERT_TRUE(sfs::is_directory(audio(folder)));
      EXPECT_EQ(audioIn(audio(folder)), files);
      EXPECT_TRUE(files.count(folder + ".wav")) << "its audiobook";
    }
    if (!removed.empty()) {
      EXPECT_FALSE(sfs::exists(audio(removed)));
    }
  }
}

// A document with audio renamed into a name whose audio a deletion kept
// (whose folder it would need) is refused with a reason of its own, since no
// document has that name; the document stays as it was.
TEST_F(AudioTest, ARenameOntoAudioADeletionKeptSaysSo) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // answers the document to rename to "draft"
  } cases[] = {
      {"another document with audio",
       [&] {
         saveDoc("y.txt", {cell("1", "Why.")});
         saveRawAudio(app, "y.txt", "1", base64::encode(speechWav(5, 2400)), "wav", 1, 1, 1);
         return std::string("y.txt");
       }},
      {"another, after a later deletion of the name kept it too",
       [&] {
         saveDoc("draft.txt", {cell("1", "New.")});
         deleteFile(app, "draft.txt");
         saveDoc("y.txt", {cell("1", "Why.")});
         saveRawAudio(app, "y.txt", "1", base64::encode(speechWav(5, 2400)), "wav", 1, 1, 1);
         return std::string("y.txt");
       }},
      {"back to its own former name",
       [&] {
         saveDoc("draft.txt", {cell("1", "New.")});
         saveRawAudio(app, "draft.txt", "1", base64::encode(speechWav(6, 2400)), "wav", 1, 1, 1);
         EXPECT_EQ(loadFileData(app, "draft.txt").cellList()[0].audioFile, "draft.txt (2)/00001_New.wav");
         return renameFile(app, "draft.txt", "story").fileName;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(dir / "dravik_audio");
    sfs::remove_all(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / ".dravik_tts" / "files");
    saveDoc("draft.txt", {cell("1", "One line.")});
    saveRawAudio(app, "draft.txt", "1", base64::encode(speechWav(1, 2400)), "wav", 1, 1, 1);
    deleteFile(app, "draft.txt");
    const auto kept = audioIn(audio("draft.txt"));
    const std::string doc = c.prepare();
    FileData before = loadFileData(app, doc);
    std::string error = "renamed";
    try {
      renameFile(app, doc, "draft");
    } catch (const OpError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "name_audio_kept");
    EXPECT_EQ(encodeFileData(loadFileData(app, doc), false), encodeFileData(before, false));
    EXPECT_TRUE(sfs::is_regular_file(audio(before.cellList()[0].audioFile)));
    EXPECT_EQ(audioIn(audio("draft.txt")), kept);
  }
}

// A project from before folders were told apart: draft.txt and _draft.txt
// name audio in one unmarked folder, which also holds draft.txt's old
// audiobook. draft.txt is deleted keeping its audio; whatever the survivor
// then does, the deleted document's files stay byte for byte and the
// survivor is never offered its audiobook.
TEST_F(AudioTest, AnOldSharedFolderIsNotHandedToTheSurvivorOfADeletion) {
  struct Road {
    const char* name;
    std::function<void()> run;
  } roads[] = {
      {"offered audiobook",
       [&] {
         const FullAudioInfo info = getFullAudioInfo(app, "_draft.txt", "wav");
         EXPECT_FALSE(info.exists) << info.url;
         EXPECT_FALSE(hasFileAudioDir(app, "_draft.txt"));
       }},
      {"discard paragraph audio", [&] { cleanCellAudio(app, "_draft.txt", "wav"); }},
      {"merge",
       [&] {
         saveRawAudio(app, "_draft.txt", "1", base64::encode(speechWav(9, 2400)), "wav", 1, 1, 1);
         EXPECT_EQ(mergeFileAudio(app, "_draft.txt", "wav"), "draft.txt (2)/draft.txt (2).wav");
       }},
      {"deletion with audio",
       [&] {
         deleteFile(app, "_draft.txt");
         deleteFileAudio(app, "_draft.txt");
       }},
      {"rename", [&] { EXPECT_EQ(renameFile(app, "_draft.txt", "notes").fileName, "notes.txt"); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    sfs::remove_all(dir / "dravik_audio");
    sfs::remove_all(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / ".dravik_tts" / "files");
    oldSharedFolder();
    const auto before = audioIn(audio("draft.txt"));
    deleteFile(app, "draft.txt");
    EXPECT_EQ(fs::readFile(audio("draft.txt") / kAudioFolderMarker), std::string(kSharedAudioFolderMark));
    road.run();
    ASSERT_TRUE(sfs::is_directory(audio("draft.txt")));
    const auto after = audioIn(audio("draft.txt"));
    for (const char* n : {"00001_One line.wav", "draft.txt.wav"}) EXPECT_EQ(after.at(n), before.at(n)) << n;
  }
}

// The page's deletion (DeleteFile, then DeleteFileAudio when the audio goes
// too) over the shapes of project that give audio folders their owners:
// folders of this version's own, a numbered folder, and the unmarked folders
// an earlier version left (opened by this one), on a disk with room, a full
// one and one whose folder cannot be written. The deleted document goes
// (also on a full disk, where its audio frees the space), its audio goes when
// asked and stays otherwise; no other document's or earlier deletion's audio
// is removed, merged over or offered. A mark the deletion relies on and
// cannot write refuses it before anything is removed; one that only keeps
// the audio apart is held until it can be written, without a word.
TEST_F(AudioTest, DeletionsOverEveryFolderShapeAndDiskState) {
  pell::testing::ScopedEnv dataHome("XDG_DATA_HOME", dir.string() + "-data");
  pell::testing::SmallDisk disk(dir, "16m");
  if (!disk.mounted) GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  int16_t voice = 1;
  auto speakAndMerge = [&](const std::string& doc, int cells) {
    std::vector<Cell> list;
    for (int i = 1; i <= cells; ++i) list.push_back(cell(std::to_string(i), "Line " + std::to_string(i) + "."));
    saveDoc(doc, list);
    for (int i = 1; i <= cells; ++i)
      saveRawAudio(app, doc, std::to_string(i), base64::encode(speechWav(voice++, 24000)), "wav", 1, 1, 1);
    mergeFileAudio(app, doc, "wav");
  };
  auto deleteAsThePage = [&](const std::string& doc, bool withAudio) {
    const json note = callOp(app, "DeleteFile", {doc});
    if (withAudio) callOp(app, "DeleteFileAudio", {doc});
    return note.is_string() ? note.get<std::string>() : std::string();
  };
  // An earlier version's folder: cells of `doc` (when given) and an audiobook, no marker.
  auto oldFolder = [&](const std::string& folder, const std::string& doc) {
    sfs::create_directories(audio(folder));
    fs::writeFileAtomic(audio(folder + "/00001_Old line.wav"), speechWav(voice++, 24000));
    fs::writeFileAtomic(audio(folder + "/" + folder + ".wav"), speechWav(voice++, 24000));
    if (!doc.empty())
      saveDoc(doc, {cell("1", "Old line.", "done", folder + "/00001_Old line.wav"), cell("2", "More.")});
  };
  enum class Disk { Room, Full, FullAtOpen, FolderReadOnly };
  struct Case {
    const char* road;
    std::function<void()> shape;  // built before the project opens
    Disk disk;
    std::function<std::string()> run;     // answers DeleteFile's note
    std::string deleted;                  // the document whose data file goes
    std::vector<std::string> gone, kept;  // folders removed; folders whose audio stays byte for byte
    std::string error = "";               // the start of the error expected (nothing goes then)
    std::string note = "";                // what DeleteFile's answer holds
  } cases[] = {
      {"delete with audio",
       [&] { speakAndMerge("book.txt", 40); },
       Disk::Full,
       [&] { return deleteAsThePage("book.txt", true); },
       "book.txt",
       {"book.txt"},
       {}},
      {"delete keeping audio",
       [&] { speakAndMerge("book.txt", 4); },
       Disk::Full,
       [&] { return deleteAsThePage("book.txt", false); },
       "book.txt",
       {},
       {"book.txt"}},
      {"delete keeping audio",
       [&] { speakAndMerge("book.txt", 4); },
       Disk::FolderReadOnly,
       [&] { return deleteAsThePage("book.txt", false); },
       "book.txt",
       {},
       {"book.txt"}},
      {"delete a second generation with audio, the first's folder read-only",
       [&] {
         speakAndMerge("again.txt", 2);
         deleteAsThePage("again.txt", false);
         speakAndMerge("again.txt", 2);
       },
       Disk::FolderReadOnly,
       [&] { return deleteAsThePage("again.txt", true); },
       "again.txt",
       {"again.txt (2)"},
       {"again.txt"}},
      {"delete with audio the one whose folder is numbered",
       [&] {
         speakAndMerge("_draft.txt", 2);
         speakAndMerge("draft.txt", 2);
         deleteAsThePage("_draft.txt", true);
       },
       Disk::Room,
       [&] { return deleteAsThePage("draft.txt", true); },
       "draft.txt",
       {"draft.txt (2)"},
       {}},
      {"delete with audio the one whose folder is numbered",
       [&] {
         speakAndMerge("a_b.txt", 2);
         speakAndMerge("a:b.txt", 2);
         deleteAsThePage("a_b.txt", true);
       },
       Disk::Room,
       [&] { return deleteAsThePage("a:b.txt", true); },
       "a:b.txt",
       {"a_b.txt (2)"},
       {}},
      {"the old folder's owner loses its spoken paragraphs, the other is deleted with audio",
       [&] {
         speakAndMerge("a.txt", 2);
         sfs::rename(audio("a.txt"), audio("a.txt (2)"));
         auto d = loadFileData(app, "a.txt");
         for (Cell& c : d.cellList()) c.audioFile.replace(0, 5, "a.txt (2)");
         saveFileData(app, d);
         oldFolder("a.txt", "_a.txt");
       },
       Disk::Room,
       [&] {
         saveDoc("_a.txt", {cell("2", "More.")});
         return deleteAsThePage("a.txt", true);
       },
       "a.txt",
       {"a.txt (2)"},
       {"a.txt"}},
      {"one sharer of an old folder loses its spoken paragraphs, the other is deleted with audio",
       [&] { oldSharedFolder(); },
       Disk::Room,
       [&] {
         saveDoc("_draft.txt", {cell("1", "Intro.")});
         EXPECT_FALSE(getFullAudioInfo(app, "draft.txt", "wav").exists);
         return deleteAsThePage("draft.txt", true);
       },
       "draft.txt",
       {},
       {"draft.txt"}},
      {"one sharer of an old folder deleted keeping audio",
       [&] { oldSharedFolder(); },
       Disk::Full,
       [&] { return deleteAsThePage("draft.txt", false); },
       "draft.txt",
       {},
       {"draft.txt"}},
      {"one sharer of an old folder deleted, its shared mark not written",
       [&] { oldSharedFolder(); },
       Disk::FullAtOpen,
       [&] { return deleteAsThePage("draft.txt", true); },
       "",
       {},
       {"draft.txt"},
       "cannot mark the audio folder " + audio("draft.txt").string() + " as shared by several documents: "},
      {"a new document of the name of an old deletion's folder merges and is deleted with audio",
       [&] { oldFolder("a.txt", ""); },
       Disk::Room,
       [&] {
         speakAndMerge("a.txt", 2);
         EXPECT_EQ(loadFileData(app, "a.txt").cellList()[0].audioFile.substr(0, 10), "a.txt (2)/");
         return deleteAsThePage("a.txt", true);
       },
       "a.txt",
       {"a.txt (2)"},
       {"a.txt"}},
  };
  const char* disks[] = {"room", "full", "full at open", "folder read-only"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.road) + ", " + disks[static_cast<int>(c.disk)]);
    for (const auto& e : sfs::directory_iterator(dir)) sfs::remove_all(e.path());
    sfs::create_directories(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / "dravik_audio");
    c.shape();
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const std::string& f : c.kept) before[f] = audioIn(audio(f));
    if (c.disk == Disk::FullAtOpen) {
      ASSERT_TRUE(disk.fill());
    }
    openProject(app, dir.string());
    if (c.disk == Disk::Full) {
      ASSERT_TRUE(disk.fill());
    }
    if (c.disk == Disk::FolderReadOnly) {
      ASSERT_TRUE(pell::testing::readOnlyFolder(audio(c.kept.at(0))));
    }
    std::string error, note;
    try {
      note = c.run();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.disk == Disk::FolderReadOnly) ::umount2(audio(c.kept.at(0)).c_str(), MNT_DETACH);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(c.error.empty(), error.empty()) << error;
    EXPECT_TRUE(note.starts_with(c.note)) << note;
    EXPECT_EQ(c.note.empty(), note.empty()) << note;
    if (!c.deleted.empty()) {
      EXPECT_FALSE(sfs::exists(dir / ".dravik_tts" / "files" / (c.deleted + ".json")));
    }
    for (const std::string& f : c.gone) EXPECT_FALSE(sfs::exists(audio(f))) << f;
    for (const std::string& f : c.kept) {
      EXPECT_TRUE(sfs::is_directory(audio(f))) << f;
      if (sfs::is_directory(audio(f))) {
        EXPECT_EQ(audioIn(audio(f)), before[f]) << f;
      }
    }
    if (!c.error.empty()) {
      EXPECT_EQ(treeOf(dir / ".dravik_tts" / "files").size(), 2u);
    }
    // After a restart, no document is offered the audiobook of a kept folder
    // that is not its own (whose marker does not name it).
    sfs::remove(dir / "filler");
    openProject(app, dir.string());
    for (const auto& e : sfs::directory_iterator(dir / ".dravik_tts" / "files")) {
      const std::string doc = e.path().stem().string();
      const std::string url = getFullAudioInfo(app, doc, "wav").url;
      for (const std::string& f : c.kept)
        if (fs::readFile(audio(f) / kAudioFolderMarker) != doc) {
          EXPECT_EQ(url.find("/" + f + "/"), std::string::npos) << doc << ": " << url;
        }
    }
  }
  sfs::remove_all(dir.string() + "-data");
}

// Projects an earlier version left (no folder marks: a kept folder, one two
// documents share, one whose document was reparsed since) and this version's
// (a deletion's kept folder), opened on a disk with room, a full one freed
// afterwards (by a deletion with audio), or with those folders where no mark
// can be written, then a user's road:
// an import of a same name, a reparse, a merge, "discard paragraph audio", a
// deletion with or without audio, a rename and back. Each road works, and no
// document is offered, merges over or removes audio that is not its own: the
// folders no document owns keep every file byte for byte, also after the
// next opening.
TEST_F(AudioTest, OldAndUnmarkedFoldersOverEveryDiskStateAndRoad) {
  pell::testing::ScopedEnv dataHome("XDG_DATA_HOME", dir.string() + "-data");
  pell::testing::SmallDisk disk(dir, "16m");
  if (!disk.mounted) GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  int16_t voice = 1;
  auto wav = [&] { return speechWav(voice++, 2400); };
  enum class Disk { Room, FullAtOpenThenFreed, FoldersReadOnly };
  Disk state = Disk::Room;
  auto speakAll = [&](const std::string& doc) {
    FileData d = loadFileData(app, doc);
    for (const Cell& c : d.cellList()) saveRawAudio(app, doc, c.id, base64::encode(wav()), "wav", 1, 1, 1);
  };
  auto speakAndMerge = [&](const std::string& doc) {
    speakAll(doc);
    return mergeFileAudio(app, doc, "wav");
  };
  auto source = [&](const std::string& doc, const std::string& text) { fs::writeFileAtomic(dir / doc, text); };
  auto import = [&](const std::string& doc) {
    source(doc, "A new line.\n\nAnd another one.\n");
    importFileFromPath(app, (dir / doc).string(), "eng");
  };
  auto deleteAsThePage = [&](const std::string& doc, bool withAudio) {
    json note;
    try {
      note = callOp(app, "DeleteFile", {doc});
    } catch (const OpError& e) {
      // A folder shared with it whose mark cannot be written refuses the
      // deletion (after which no document would keep it apart), before anything goes.
      if (state != Disk::FoldersReadOnly || !std::string_view(e.what()).starts_with("cannot mark the audio folder "))
        throw;
      EXPECT_TRUE(sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) << doc;
      return std::string();
    }
    if (withAudio) callOp(app, "DeleteFileAudio", {doc});
    return note.is_string() ? note.get<std::string>() : std::string();
  };
  // An earlier version's folder: the files given, no marker.
  auto oldFolder = [&](const std::string& folder, std::vector<std::string> files) {
    sfs::create_directories(audio(folder));
    for (const std::string& f : files) fs::writeFileAtomic(audio(folder + "/" + f), wav());
  };
  // The folder a document's audio (cells and book) lies in.
  auto folderOf = [&](const std::string& doc) {
    const std::string a = loadFileData(app, doc).cellList().at(0).audioFile;
    return a.substr(0, a.find('/'));
  };
  struct Shape {
    const char* name;
    std::function<void()> build;
    std::vector<std::string> noOnes;  // folders that no document owns
  } shapes[] = {
      {"this version's folder a deletion of a.txt kept",
       [&] {
         oldFolder("a.txt", {"00001_Old line.wav", "00002_Old more.wav", "a.txt.wav"});
         markAudioDir(audio("a.txt"), deletedAudioMark("a.txt"));
       },
       {"a.txt"}},
      {"an earlier version's kept folder",
       [&] {
         oldFolder("a.txt", {"00001_Old line.wav", "00002_Old more.wav", "a.txt.wav"});
       },
       {"a.txt"}},
      {"an earlier version's kept folder, a new a.txt imported before",
       [&] {
         oldFolder("a.txt", {"00001_Old line.wav", "00002_Old more.wav", "a.txt.wav"});
         import("a.txt");
       },
       {"a.txt"}},
      {"an earlier version's shared folder", [&] { oldSharedFolder(); }, {"draft.txt"}},
      {"an earlier version's folder, its document reparsed since",
       [&] {
         oldFolder("draft.txt",
                   {"00001_One.wav", "00002_Two.wav", "00003_Three.wav", "00004_Other.wav", "draft.txt.wav"});
         saveDoc("draft.txt", {cell("1", "One."), cell("2", "Two."), cell("3", "Three.")});
         saveDoc("_draft.txt", {cell("4", "Other.", "done", "draft.txt/00004_Other.wav"), cell("5", "Last.")});
       },
       {"draft.txt"}},
      {"an earlier version's folder of _c.txt beside c.txt without audio",
       [&] {
         oldFolder("c.txt", {"00001_Mine.wav", "c.txt.wav"});
         saveDoc("c.txt", {cell("1", "Theirs.")});
         saveDoc("_c.txt", {cell("1", "Mine.", "done", "c.txt/00001_Mine.wav")});
       },
       {"c.txt"}},
  };
  struct Road {
    const char* name;
    std::function<void()> run;
  } roads[] = {
      {"import of a same name, merge, discard paragraph audio, delete with audio",
       [&] {
         for (const std::string doc : {"a.txt", "draft.txt", "c.txt"}) {
           if (sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) deleteAsThePage(doc, false);
           import(doc);
           const std::string book = speakAndMerge(doc);
           EXPECT_EQ(book.substr(0, book.find('/')), folderOf(doc));
           cleanCellAudio(app, doc, "wav");
           deleteAsThePage(doc, true);
           // Its audio goes with it, and stays where the deletion was refused.
           EXPECT_EQ(sfs::exists(audio(book)), sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) << book;
         }
       }},
      {"reparse, merge, discard paragraph audio",
       [&] {
         for (const std::string doc : {"a.txt", "draft.txt", "_draft.txt", "c.txt", "_c.txt"}) {
           if (!sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) continue;
           if (!sfs::exists(dir / doc)) source(doc, "Written again.\n");
           reparseFile(app, doc, "eng");
         }
         for (const std::string doc : {"a.txt", "draft.txt", "_draft.txt", "c.txt", "_c.txt"}) {
           if (!sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) continue;
           const std::string book = speakAndMerge(doc);
           EXPECT_EQ(book.substr(0, book.find('/')), folderOf(doc));
           cleanCellAudio(app, doc, "wav");
         }
       }},
      {"merge and discard paragraph audio as it is",
       [&] {
         for (const std::string doc : {"a.txt", "draft.txt", "_draft.txt", "c.txt", "_c.txt"}) {
           if (!sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) continue;
           FileData d = loadFileData(app, doc);
           saveRawAudio(app, doc, d.cellList().back().id, base64::encode(wav()), "wav", 1, 1, 1);
           mergeFileAudio(app, doc, "wav");
           cleanCellAudio(app, doc, "wav");
         }
       }},
      {"delete each without audio",
       [&] {
         for (const std::string doc : {"a.txt", "c.txt", "draft.txt", "_draft.txt", "_c.txt"})
           if (sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) {
             EXPECT_EQ(deleteAsThePage(doc, false), "");
           }
       }},
      {"delete each with audio",
       [&] {
         for (const std::string doc : {"a.txt", "c.txt", "draft.txt", "_draft.txt", "_c.txt"})
           if (sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) deleteAsThePage(doc, true);
       }},
      {"rename and back",
       [&] {
         for (const std::string doc : {"a.txt", "c.txt", "draft.txt", "_draft.txt", "_c.txt"}) {
           if (!sfs::exists(dir / ".dravik_tts" / "files" / (doc + ".json"))) continue;
           speakAndMerge(doc);
           const std::string folder = folderOf(doc);
           // An earlier document's audio kept under the name: the way back
           // is refused as such (no document has the name meanwhile), and
           // the document keeps its audio under the new one.
           const bool nameKept = audioDirKeptByDeletion(app, audio(fileAudioDirName(doc)), doc);
           const std::string renamed = renameFile(app, doc, "renamed").fileName;
           if (nameKept) {
             EXPECT_THROW(
                 try { renameFile(app, renamed, doc.substr(0, doc.size() - 4)); } catch (const OpError& e) {
                   EXPECT_STREQ(e.what(), "name_audio_kept");
                   throw;
                 },
                 OpError);
             EXPECT_EQ(folderOf(renamed), fileAudioDirName(renamed));
             EXPECT_TRUE(getFullAudioInfo(app, renamed, "wav").exists);
             continue;
           }
           EXPECT_EQ(renameFile(app, renamed, doc.substr(0, doc.size() - 4)).fileName, doc);
           EXPECT_EQ(folderOf(doc), folder);
           EXPECT_TRUE(getFullAudioInfo(app, doc, "wav").exists);
         }
       }},
  };
  const char* diskNames[] = {"room", "full at opening then freed", "folders no mark can be written in"};
  for (const Shape& shape : shapes) {
    for (const Disk diskState : {Disk::Room, Disk::FullAtOpenThenFreed, Disk::FoldersReadOnly}) {
      state = diskState;
      for (const Road& road : roads) {
        SCOPED_TRACE(std::string(shape.name) + ", " + diskNames[static_cast<int>(state)] + ": " + road.name);
        for (const auto& e : sfs::directory_iterator(dir)) sfs::remove_all(e.path());
        sfs::create_directories(dir / ".dravik_tts" / "files");
        sfs::create_directories(dir / "dravik_audio");
        shape.build();
        // A big document of this version, whose deletion with audio frees the room.
        saveDoc("big.txt", {cell("1", "Big.")});
        saveRawAudio(app, "big.txt", "1", base64::encode(speechWav(99, 240000)), "wav", 1, 1, 1);
        std::map<std::string, std::map<std::string, std::string>> before;
        for (const std::string& f : shape.noOnes) before[f] = audioIn(audio(f));
        if (state == Disk::FullAtOpenThenFreed) {
          ASSERT_TRUE(disk.fill());
        }
        if (state == Disk::FoldersReadOnly) {
          for (const std::string& f : shape.noOnes) ASSERT_TRUE(pell::testing::readOnlyFolder(audio(f))) << f;
        }
        openProject(app, dir.string());
        deleteAsThePage("big.txt", true);
        EXPECT_FALSE(sfs::exists(audio("big.txt")));
        try {
          road.run();
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        auto check = [&](const char* when) {
          SCOPED_TRACE(when);
          for (const std::string& f : shape.noOnes) {
            EXPECT_EQ(audioIn(audio(f)), before[f]) << f;
            // Where it cannot be written, the mark decided is held for the open project.
            const sfs::path marker = audio(f) / kAudioFolderMarker;
            if (state != Disk::FoldersReadOnly) {
              EXPECT_TRUE(sfs::exists(marker)) << f;
            }
            const auto mark = fs::readFile(marker);
            for (const auto& e : sfs::directory_iterator(dir / ".dravik_tts" / "files")) {
              const std::string doc = e.path().stem().string();
              EXPECT_NE(mark, doc) << f;
              const std::string url = getFullAudioInfo(app, doc, "wav").url;
              EXPECT_EQ(url.find("/" + f + "/"), std::string::npos) << doc << ": " << url;
              EXPECT_NE(documentAudioDirName(app, doc), f) << doc;
            }
          }
        };
        check("after the road");
        sfs::remove(dir / "filler");
        openProject(app, dir.string());
        check("after the next opening");
        if (state == Disk::FoldersReadOnly)
          for (const std::string& f : shape.noOnes) ::umount2(audio(f).c_str(), MNT_DETACH);
      }
    }
  }
  sfs::remove_all(dir.string() + "-data");
}

// A deletion keeping audio whose folder's mark cannot be written: the data
// file's removal frees no room (a second link to it), the folder cannot be
// written, or the program stops between the removal and the mark. A new
// document of that name is neither offered the kept book nor merges over it,
// also after the program stopped while the mark was held (it is written
// before the new document is made, which waits until it can be), and its
// "Delete with audio" removes only its own folder; the next opening marks
// the kept folder as the deletion's.
TEST_F(AudioTest, AKeptFolderWhoseMarkCouldNotBeWrittenStaysTheDeletedDocuments) {
  pell::testing::ScopedEnv dataHome("XDG_DATA_HOME", dir.string() + "-data");
  pell::testing::SmallDisk disk(dir, "16m");
  if (!disk.mounted) GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  int16_t voice = 1;
  const sfs::path data = dir / ".dravik_tts" / "files" / "keep.txt.json";
  enum class How { SecondLink, ReadOnlyFolder, StoppedBeforeTheMark };
  const char* names[] = {"the data file has a second link, the disk full", "the folder cannot be written",
                         "the program stopped before the mark"};
  for (const How how : {How::SecondLink, How::ReadOnlyFolder, How::StoppedBeforeTheMark}) {
    SCOPED_TRACE(names[static_cast<int>(how)]);
    for (const auto& e : sfs::directory_iterator(dir)) sfs::remove_all(e.path());
    sfs::create_directories(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / "dravik_audio");
    saveDoc("keep.txt", {cell("1", "One."), cell("2", "Two."), cell("3", "Three.")});
    openProject(app, dir.string());
    for (const char* id : {"1", "2", "3"})
      saveRawAudio(app, "keep.txt", id, base64::encode(speechWav(voice++, 2400)), "wav", 1, 1, 1);
    ASSERT_EQ(mergeFileAudio(app, "keep.txt", "wav"), "keep.txt/keep.txt.wav");
    const auto kept = audioIn(audio("keep.txt"));
    ASSERT_EQ(kept.size(), 4u);
    if (how == How::SecondLink) {
      ASSERT_EQ(::link(data.c_str(), (dir / "keep.txt.json.bak").c_str()), 0);
      ASSERT_TRUE(disk.fill());
    }
    if (how == How::ReadOnlyFolder) {
      ASSERT_TRUE(pell::testing::readOnlyFolder(audio("keep.txt")));
    }
    if (how == How::StoppedBeforeTheMark) {
      sfs::remove(data);
      openProject(app, dir.string());
    } else {
      EXPECT_EQ(callOp(app, "DeleteFile", {"keep.txt"}), json(nullptr));
    }
    EXPECT_FALSE(sfs::exists(data));
    if (how == How::SecondLink) sfs::remove(dir / "filler");
    fs::writeFileAtomic(dir / "keep.txt", "New one.\n\nNew two.\n");
    if (how == How::ReadOnlyFolder) {
      // A new keep.txt now would find the folder's marker on disk naming it
      // at the next opening: refused while that marker cannot be written.
      std::string error;
      try {
        importFileFromPath(app, (dir / "keep.txt").string(), "eng");
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_TRUE(
          error.starts_with("cannot make a document named \"keep.txt\" while the audio a deleted document of "
                            "that name kept in " +
                            audio("keep.txt").string() + " is not marked as kept: "))
          << error;
      EXPECT_FALSE(sfs::exists(data));
      // The program stops; when it starts again the folder can be written.
      ::umount2(audio("keep.txt").c_str(), MNT_DETACH);
      openProject(app, dir.string());
    }
    // A new document of that name: its own folder, its own book, also when
    // the program stops before it has audio.
    importFileFromPath(app, (dir / "keep.txt").string(), "eng");
    openProject(app, dir.string());
    EXPECT_FALSE(getFullAudioInfo(app, "keep.txt", "wav").exists);
    EXPECT_FALSE(hasFileAudioDir(app, "keep.txt"));
    FileData fresh = loadFileData(app, "keep.txt");
    for (const Cell& c : fresh.cellList())
      saveRawAudio(app, "keep.txt", c.id, base64::encode(speechWav(voice++, 2400)), "wav", 1, 1, 1);
    EXPECT_EQ(mergeFileAudio(app, "keep.txt", "wav"), "keep.txt (2)/keep.txt (2).wav");
    cleanCellAudio(app, "keep.txt", "wav");
    EXPECT_EQ(audioIn(audio("keep.txt")), kept);
    // The next opening, with the new one still there, keeps them apart.
    openProject(app, dir.string());
    EXPECT_EQ(documentAudioDirName(app, "keep.txt"), "keep.txt (2)");
    EXPECT_NE(fs::readFile(audio("keep.txt") / kAudioFolderMarker), "keep.txt");
    callOp(app, "DeleteFile", {"keep.txt"});
    callOp(app, "DeleteFileAudio", {"keep.txt"});
    EXPECT_FALSE(sfs::exists(audio("keep.txt (2)")));
    EXPECT_EQ(audioIn(audio("keep.txt")), kept);
  }
  sfs::remove_all(dir.string() + "-data");
}

// A damaged data file of one document does not keep another whose name gives
// the same folder from ever getting audio; a document whose folder is
// numbered, renamed, can be renamed back, its audio going along.
TEST_F(AudioTest, ADamagedNeighbourAndARenameBackLeaveTheAudioWorking) {
  saveDoc("a.txt", {cell("1", "One.")});
  fs::writeFileAtomic(dir / ".dravik_tts" / "files" / "_a.txt.json", "{ damaged");
  saveRawAudio(app, "a.txt", "1", base64::encode(speechWav(1, 2400)), "wav", 1, 1, 1);
  // The folder its name gives could be the damaged one's: never taken.
  EXPECT_EQ(loadFileData(app, "a.txt").cellList()[0].audioFile, "a.txt (2)/00001_One.wav");
  EXPECT_EQ(mergeFileAudio(app, "a.txt", "wav"), "a.txt (2)/a.txt (2).wav");
  EXPECT_TRUE(getFullAudioInfo(app, "a.txt", "wav").exists);

  saveDoc("w.txt", {cell("1", "One.")});
  saveDoc("_w.txt", {cell("1", "Two.")});
  saveRawAudio(app, "w.txt", "1", base64::encode(speechWav(2, 2400)), "wav", 1, 1, 1);
  saveRawAudio(app, "_w.txt", "1", base64::encode(speechWav(3, 2400)), "wav", 1, 1, 1);
  ASSERT_EQ(mergeFileAudio(app, "_w.txt", "wav"), "w.txt (2)/w.txt (2).wav");
  const auto own = audioIn(audio("w.txt"));
  EXPECT_EQ(renameFile(app, "_w.txt", "x").cellList()[0].audioFile, "x.txt/00001_Two.wav");
  EXPECT_EQ(renameFile(app, "x.txt", "_w").cellList()[0].audioFile, "w.txt (2)/00001_Two.wav");
  EXPECT_EQ(documentAudioDirName(app, "_w.txt"), "w.txt (2)");
  EXPECT_TRUE(getFullAudioInfo(app, "_w.txt", "wav").exists);
  EXPECT_EQ(audioIn(audio("w.txt")), own);
  EXPECT_EQ(documentAudioDirName(app, "w.txt"), "w.txt");
}

// A rename or deletion of a document while its merge runs waits for the
// merge: the merge ends with its book in the document's folder, no
// temporary is left anywhere, and no folder comes back for the old name.
TEST_F(AudioTest, ARenameOrDeletionDuringTheMergeWaitsForIt) {
  pell::testing::ScopedEnv hooks("PELLAPP_TEST_HOOKS", "1");
  struct Road {
    const char* name;
    std::function<void()> run;
    std::string book;  // where the book is after both, "" when gone
  } roads[] = {
      {"rename", [&] { renameFile(app, "p.txt", "q"); }, "q.txt/q.txt."},
      {"delete with audio",
       [&] {
         callOp(app, "DeleteFile", {"p.txt"});
         callOp(app, "DeleteFileAudio", {"p.txt"});
       },
       ""},
  };
  for (const Road& road : roads) {
    for (const std::string format : {"wav", "m4b"}) {
      SCOPED_TRACE(std::string(road.name) + " during a merge to " + format);
      sfs::remove_all(dir / "dravik_audio");
      sfs::remove_all(dir / ".dravik_tts" / "files");
      sfs::create_directories(dir / ".dravik_tts" / "files");
      saveDoc("p.txt", {cell("a", "one"), cell("b", "two"), cell("c", "three")});
      for (const char* id : {"a", "b", "c"})
        saveRawAudio(app, "p.txt", id, base64::encode(speechWav(static_cast<int16_t>(id[0]), 24000)), "wav", 1, 1, 1);
      std::future<void> during;
      std::once_flag once;
      mergePartHook() = [&](const std::string&) {
        std::call_once(once, [&] {
          during = std::async(std::launch::async, road.run);
          // It would be done long before this if it went on beside the merge.
          during.wait_for(std::chrono::seconds(2));
        });
      };
      std::string answer;
      try {
        answer = mergeFileAudio(app, "p.txt", format);
      } catch (const std::exception& e) {
        answer = e.what();
      }
      mergePartHook() = nullptr;
      ASSERT_TRUE(during.valid());
      EXPECT_NO_THROW(during.get());
      EXPECT_EQ(answer, "p.txt/p.txt." + format);
      EXPECT_FALSE(sfs::exists(audio("p.txt")));
      if (!road.book.empty()) {
        EXPECT_TRUE(sfs::is_regular_file(audio(road.book + format)));
      }
      for (const auto& [rel, bytes] : treeOf(dir / "dravik_audio"))
        EXPECT_TRUE(rel.find(".tmp") == std::string::npos && rel.find("_part") == std::string::npos) << rel;
    }
  }
}

// Another project opened while a document's merge runs (by another page, from
// its recent list): the merge never writes into that project, not even a
// folder for a document of the same name there, and says why it stopped; its
// own project keeps no temporary and no book the merge did not finish.
TEST_F(AudioTest, AMergeStopsWhenAnotherProjectOpensMeanwhile) {
  pell::testing::ScopedEnv hooks("PELLAPP_TEST_HOOKS", "1");
  pell::testing::ScopedEnv dataHome("XDG_DATA_HOME", dir.string() + "-data");
  const sfs::path other = dir.string() + "-other";
  for (const std::string format : {"wav", "mp3", "m4b"}) {
    SCOPED_TRACE(format);
    sfs::remove_all(other);
    sfs::create_directories(other / ".dravik_tts" / "files");
    openProject(app, dir.string());
    sfs::remove_all(dir / "dravik_audio");
    saveDoc("p.txt", {cell("a", "one"), cell("b", "two")});
    for (const char* id : {"a", "b"})
      saveRawAudio(app, "p.txt", id, base64::encode(speechWav(static_cast<int16_t>(id[0]), 24000)), "wav", 1, 1, 1);
    // The other project has a document of the same name, without audio.
    sfs::copy_file(dir / ".dravik_tts" / "files" / "p.txt.json", other / ".dravik_tts" / "files" / "p.txt.json");
    std::once_flag once;
    mergePartHook() = [&](const std::string&) { std::call_once(once, [&] { openProject(app, other.string()); }); };
    std::string answer;
    try {
      answer = mergeFileAudio(app, "p.txt", format);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    mergePartHook() = nullptr;
    EXPECT_EQ(answer, "the project was closed while p.txt was being merged: the merged file is not written");
    EXPECT_EQ(app.projectPath.get(), other.string());
    EXPECT_FALSE(sfs::exists(other / "dravik_audio" / "p.txt"));
    for (const auto& [rel, bytes] : treeOf(dir / "dravik_audio"))
      EXPECT_TRUE(rel.find(".tmp") == std::string::npos && rel.find("_part") == std::string::npos &&
                  rel.find("p.txt." + format) == std::string::npos)
          << rel;
  }
  sfs::remove_all(other);
  sfs::remove_all(dir.string() + "-data");
}

// A paragraph audio file whose bytes are no audio (damaged) does not count as
// spoken: a task that skips generated paragraphs speaks it again instead of
// leaving it out of the book.
TEST_F(AudioTest, ADamagedParagraphFileIsNotAudio) {
  for (const std::string format : {"wav", "mp3", "m4a"}) {
    SCOPED_TRACE(format);
    const std::string rel = "p.txt/00001_one." + format;
    sfs::create_directories(audio("p.txt"));
    fs::writeFileAtomic(audio(rel), std::string(4096, '\x5a'));
    EXPECT_FALSE(checkAudioFileExists(app, rel, format));
  }
  fs::writeFileAtomic(audio("p.txt/00002_two.wav"), speechWav(3, 2400));
  EXPECT_TRUE(checkAudioFileExists(app, "p.txt/00002_two.wav", "wav"));
}

// A paragraph of a spoken document deleted, the document renamed, the
// deletion undone as the page sends it (the cell as it was, its link naming
// the old name's folder): the cell comes back linked to its own file in the
// document's folder, and the merge holds it; where that file is not there,
// it comes back unspoken, never linked to another document's file.
TEST_F(AudioTest, ACellBroughtBackAfterARenameIsLinkedToItsOwnAudio) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // after the rename, before the undo
    const char* link;                 // the link it comes back with
    const char* status;
  } cases[] = {
      {"renamed", [] {}, "tale.txt/00002_Two lines.wav", "done"},
      {"a new document took the old name and its folder",
       [&] {
         saveDoc("story.txt", {cell("a", "One line."), cell("b", "Two lines.")});
         saveRawAudio(app, "story.txt", "b", base64::encode(speechWav(7, 2400)), "wav", 1, 1, 1);
       },
       "tale.txt/00002_Two lines.wav", "done"},
      {"its file gone meanwhile", [&] { sfs::remove(audio("tale.txt/00002_Two lines.wav")); }, "", "idle"},
      {"its file gone and the old name's folder another's",
       [&] {
         sfs::remove(audio("tale.txt/00002_Two lines.wav"));
         saveDoc("story.txt", {cell("a", "One line."), cell("b", "Two lines.")});
         saveRawAudio(app, "story.txt", "b", base64::encode(speechWav(7, 2400)), "wav", 1, 1, 1);
       },
       "", "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(dir / "dravik_audio");
    sfs::remove_all(dir / ".dravik_tts" / "files");
    sfs::create_directories(dir / ".dravik_tts" / "files");
    saveDoc("story.txt", {cell("1", "One line."), cell("2", "Two lines."), cell("3", "Three.")});
    for (const char* id : {"1", "2", "3"})
      saveRawAudio(app, "story.txt", id, base64::encode(speechWav(static_cast<int16_t>(id[0]), 2400)), "wav", 1, 1, 1);
    const Cell held = loadFileData(app, "story.txt").cellList()[1];
    ASSERT_EQ(held.audioFile, "story.txt/00002_Two lines.wav");
    FileData one;
    one.cellList().push_back(held);
    const json heldJson = json::parse(encodeFileData(one, false))["cells"][0];

    callOp(app, "SaveCellsDelta", {"story.txt", json{{"deleted", {"2"}}}.dump()});
    EXPECT_EQ(callOp(app, "RenameFile", {"story.txt", "tale"})["fileName"], "tale.txt");
    c.meanwhile();
    const auto others =
        sfs::exists(audio("story.txt")) ? treeOf(audio("story.txt")) : std::map<std::string, std::string>{};
    callOp(app, "SaveCellsDelta",
           {"tale.txt", json{{"inserted", json::array({{{"cell", heldJson}, {"afterId", "1"}}})}}.dump()});

    const Cell back = loadFileData(app, "tale.txt").cellList()[1];
    EXPECT_EQ(back.id, "2");
    EXPECT_EQ(back.audioFile, c.link);
    EXPECT_EQ(back.status, c.status);
    if (!back.audioFile.empty()) {
      EXPECT_TRUE(sfs::is_regular_file(audio(back.audioFile)));
    }
    const std::string merged = callOp(app, "MergeFileAudio", {"tale.txt", "wav"}).get<std::string>();
    EXPECT_EQ(merged, "tale.txt/tale.txt.wav");
    // Its part is in the audiobook when it is spoken (three parts and two pauses, else two and one).
    const size_t parts = *c.link ? 3 : 2;
    EXPECT_EQ(fs::readFile(audio(merged))->size(), 44u + (parts * 2400 + (parts - 1) * 9600) * 2);
    if (!others.empty()) {
      EXPECT_EQ(treeOf(audio("story.txt")), others);
    }
  }
}

TEST_F(AudioTest, SaveRawAudioRefusesBadInputWithoutWriting) {
  saveDoc("n.txt", {cell("a", "x")});
  struct Case {
    std::string file, cell, b64, format, error;
  } cases[] = {
      {"n.txt", "a", "@@@@", "wav", "invalid base64: illegal base64 data at input byte 0"},
      {"n.txt", "zz", "AAAA", "wav", "cell not found"},
      {"n.txt", "a", "AAAA", "../x", "unsupported audio format: ../x"},
      {"../n.txt", "a", "AAAA", "wav", "invalid file name"},
  };
  for (const auto& c : cases) {
    try {
      saveRawAudio(app, c.file, c.cell, c.b64, c.format, 1, 1, 1);
      ADD_FAILURE() << c.error;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_FALSE(sfs::exists(audio("n.txt")));
  // A failing effect leaves the cell as it was and no file behind; the error
  // says what failed, and ffmpeg's own reason is in the log.
  std::string error = "succeeded";
  ::testing::internal::CaptureStdout();
  try {
    saveRawAudio(app, "n.txt", "a", base64::encode("not audio"), "wav", 1.5, 1, 1);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "ffmpeg failed: exit status 1");
  EXPECT_NE(logged.find("Invalid data found when processing input"), std::string::npos) << logged;
  EXPECT_EQ(loadFileData(app, "n.txt").cellList()[0].status, "idle");
  EXPECT_TRUE(sfs::is_empty(audio("n.txt")));
}

TEST_F(AudioTest, CellSavesAndMergesReportToTelemetry) {
  pell::testing::TelemetryCapture telemetry;
  sfs::path src = dir / "tone.wav";
  makeTone(src, 1, "-c:a pcm_s16le");
  saveDoc("t.txt", {cell("a", "one"), cell("b", "two")});
  saveRawAudio(app, "t.txt", "a", base64::encode(*fs::readFile(src)), "wav", 1, 1, 1);
  EXPECT_THROW(saveRawAudio(app, "t.txt", "b", "@@@@", "wav", 1, 1, 1), OpError);
  EXPECT_EQ(mergeFileAudio(app, "t.txt", "wav"), "t.txt/t.txt.wav");
  saveDoc("none.txt", {cell("a", "one")});
  EXPECT_THROW(mergeFileAudio(app, "none.txt", "mp3"), OpError);

  // Each event is an upload of its own; uploads may arrive in any order.
  const auto saves = telemetry.attributes(6, "ParagraphTTSSave");
  EXPECT_EQ(std::multiset<std::string>(saves.begin(), saves.end()),
            (std::multiset<std::string>{R"({"msg":{"result":"success","reason":""}})",
                                        R"({"msg":{"result":"failed","reason":"invalid base64"}})"}));
  const auto starts = telemetry.attributes(6, "StartFileTTS");
  EXPECT_EQ(std::multiset<std::string>(starts.begin(), starts.end()),
            (std::multiset<std::string>{R"({"msg":{"name":"t.txt","totalParagraphs":1}})",
                                        R"({"msg":{"name":"none.txt","totalParagraphs":0}})"}));
  std::multiset<std::string> completes;
  for (const auto& a : telemetry.attributes(6, "FileTTSComplete"))
    completes.insert(pell::testing::withoutNumbers(a, {"generateTime"}));
  EXPECT_EQ(
      completes,
      (std::multiset<std::string>{
          R"({"msg":{"name":"t.txt","result":"success","reason":"","totalAudioDuration":0,"success":1,"failed":0}})",
          R"({"msg":{"name":"none.txt","result":"failed","reason":"no audio to merge","totalAudioDuration":0,"success":0,"failed":0}})"}));
}

// An ffmpeg that hangs or floods its messages fails each job within its
// limit, with a short reason: no success over a missing part, no partial
// file, nothing of the tool left running, and the program does not grow with
// what it wrote.
TEST_F(AudioTest, StoppedFfmpegFailsTheJobWithAShortReason) {
  makeTone(audio("a.txt/1.wav"), 1);
  makeTone(audio("a.txt/2.wav"), 1);
  makeTone(audio("b.txt/1.mp3"), 1, "-c:a libmp3lame");
  makeTone(audio("c.txt/1.wav"), 1);
  saveDoc("a.txt", {cell("a", "one", "done", "a.txt/1.wav"), cell("b", "two", "done", "a.txt/2.wav")});
  saveDoc("b.txt", {cell("a", "one", "done", "b.txt/1.mp3")});
  saveDoc("c.txt", {cell("a", "one", "done", "c.txt/1.wav")});
  saveDoc("d.txt", {cell("a", "one")});
  sfs::create_directories(audio("d.txt"));
  sfs::path src = dir / "tone.wav";
  makeTone(src, 1, "-c:a pcm_s16le");
  const std::string b64 = base64::encode(*fs::readFile(src));

  pell::testing::FakeFfmpeg fake(dir / "tools");
  const FfmpegLimits defaults = ffmpegLimits();
  ffmpegLimits().base = std::chrono::seconds(2);
  ffmpegLimits().perAudioSecond = 0;
  struct Job {
    const char* name;
    const char* folder;
    std::string prefix;
    std::function<void()> run;
  } jobs[] = {
      {"m4b merge", "a.txt", "ffmpeg merge m4b failed: ", [&] { mergeFileAudio(app, "a.txt", "m4b"); }},
      {"wav merge of an mp3 part", "b.txt", "ffmpeg failed on 1.mp3: ", [&] { mergeFileAudio(app, "b.txt", "wav"); }},
      {"mp3 merge of a wav part", "c.txt", "ffmpeg failed on 1.wav: ", [&] { mergeFileAudio(app, "c.txt", "mp3"); }},
      {"cell save as m4a", "d.txt", "m4a conversion failed: ffmpeg wav->m4a failed: ",
       [&] { saveRawAudio(app, "d.txt", "a", b64, "m4a", 1, 1, 1); }},
      {"cell save with effects", "d.txt",
       "ffmpeg failed: ", [&] { saveRawAudio(app, "d.txt", "a", b64, "wav", 1.5, 1, 1); }},
  };
  const std::pair<const char*, const char*> modes[] = {{"hang", "timed out after 2 s"},
                                                       {"flood", "too much error output (over 64 MiB)"}};
  pell::testing::resetPeakMemory();
  const size_t peakBefore = pell::testing::peakMemoryBytes();
  for (const auto& [mode, reason] : modes) {
    fake.mode(mode);
    // A flood must meet its output limit, not the clock, however loaded the machine.
    ffmpegLimits().base = std::string(mode) == "hang" ? std::chrono::seconds(2) : std::chrono::seconds(120);
    for (const Job& job : jobs) {
      SCOPED_TRACE(std::string(job.name) + ", " + mode);
      std::set<std::string> before;
      for (auto& e : sfs::directory_iterator(audio(job.folder))) before.insert(e.path().filename().string());
      sfs::remove(fake.pidFile());
      const auto start = std::chrono::steady_clock::now();
      auto result = std::async(std::launch::async, [&] {
        try {
          job.run();
          return std::string("succeeded");
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      });
      if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "still running after 60 s";
        fake.killAll();
      }
      const std::string error = result.get();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      EXPECT_EQ(error.rfind(job.prefix + reason, 0), 0u) << error.substr(0, 300);
      EXPECT_LT(error.size(), 4096u);
      EXPECT_FALSE(fake.pids().empty());
      EXPECT_TRUE(fake.allGone());
      std::set<std::string> after;
      for (auto& e : sfs::directory_iterator(audio(job.folder))) after.insert(e.path().filename().string());
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(loadFileData(app, "d.txt").cellList()[0].status, "idle");
  // Five floods of 200 MB each, read up to their limit; what the program kept is small.
  EXPECT_LT(pell::testing::peakMemoryBytes() - peakBefore, size_t(100) << 20);
  ffmpegLimits() = defaults;
}

// A project from elsewhere whose cell audio holds a huge sparse WAV (a valid
// header, then 20 GB of nothing an archive keeps small): each merge leaves
// that part out, as it does an unreadable one, and answers at once with the
// other part; memory stays flat and no temporary is left behind.
TEST_F(AudioTest, AHugePartIsLeftOutOfEveryMerge) {
  makeTone(audio("h.txt/1.wav"), 1);
  const sfs::path huge = audio("h.txt/huge.wav");
  fs::writeFileAtomic(huge, audio::wavHeader(0));
  sfs::resize_file(huge, uint64_t(20) << 30);
  saveDoc("h.txt", {cell("a", "huge", "done", "h.txt/huge.wav"), cell("b", "tone", "done", "h.txt/1.wav")});
  std::set<std::string> before;
  for (auto& e : sfs::directory_iterator(audio("h.txt"))) before.insert(e.path().filename().string());

  pell::testing::TelemetryCapture telemetry;
  pell::testing::resetPeakMemory();
  const size_t peakBefore = pell::testing::peakMemoryBytes();
  for (const std::string format : {"wav", "mp3", "m4b"}) {
    SCOPED_TRACE(format);
    auto result = std::async(std::launch::async, [&] {
      try {
        return mergeFileAudio(app, "h.txt", format);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer within 30 s";
    const std::string merged = "h.txt." + format;
    EXPECT_EQ(result.get(), "h.txt/" + merged);
    EXPECT_NEAR(probeSeconds(audio("h.txt/" + merged)), 1.0, 0.1);  // the tone alone, no pause after the last part
    std::set<std::string> after;
    for (auto& e : sfs::directory_iterator(audio("h.txt"))) after.insert(e.path().filename().string());
    std::set<std::string> expected = before;
    for (const char* f : {"h.txt.wav", "h.txt.mp3", "h.txt.m4b", ".document"})
      if (sfs::exists(audio("h.txt") / f)) expected.insert(f);
    EXPECT_EQ(after, expected);  // the merged files and the folder's owner mark, nothing else
  }
  EXPECT_LT(pell::testing::peakMemoryBytes() - peakBefore, size_t(100) << 20);
  // Each merge counts the one part it merged.
  const auto completes = telemetry.attributes(6, "FileTTSComplete");
  ASSERT_EQ(completes.size(), 3u);
  for (const auto& a : completes)
    EXPECT_EQ(
        pell::testing::withoutNumbers(a, {"generateTime"}),
        R"({"msg":{"name":"h.txt","result":"success","reason":"","totalAudioDuration":0,"success":1,"failed":0}})");
}

// Every file below `root` with its bytes (links listed as links, not followed).
std::map<std::string, std::string> treeOf(const sfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    const std::string rel = sfs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + sfs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = *fs::readFile(it->path());
    else out[rel] = "/";
  }
  return out;
}

// On a full disk ffmpeg can exit 0 over an empty, cut or unfinished file.
// Each such run fails the job with ffmpeg's word or the output's fault, and
// leaves the earlier merged or cell file byte for byte, the cell data as it
// was and no temporary behind.
TEST_F(AudioTest, FfmpegExitingZeroOverABadOutputReplacesNothing) {
  makeTone(audio("m.txt/1.wav"), 1);
  makeTone(audio("m.txt/2.wav"), 1.5);
  makeTone(audio("b.txt/1.wav"), 1);
  makeTone(audio("b.txt/2.wav"), 1.5);
  saveDoc("m.txt", {cell("a", "one", "done", "m.txt/1.wav"), cell("b", "two", "done", "m.txt/2.wav")});
  saveDoc("b.txt", {cell("a", "one", "done", "b.txt/1.wav"), cell("b", "two", "done", "b.txt/2.wav")});
  saveDoc("e.txt", {cell("a", "effects")});
  saveDoc("a.txt", {cell("a", "aac")});
  sfs::path src = dir / "tone.wav";
  makeTone(src, 1.33, "-c:a pcm_s16le");
  const std::string b64 = base64::encode(*fs::readFile(src));
  // The earlier good results, made by the real ffmpeg.
  ASSERT_EQ(mergeFileAudio(app, "m.txt", "mp3"), "m.txt/m.txt.mp3");
  ASSERT_EQ(mergeFileAudio(app, "b.txt", "m4b"), "b.txt/b.txt.m4b");
  saveRawAudio(app, "e.txt", "a", b64, "wav", 1.5, 1, 1);
  saveRawAudio(app, "a.txt", "a", b64, "m4a", 1, 1, 1);

  pell::testing::FakeFfmpeg fake(dir / "tools");
  struct Job {
    const char* name;
    const char* doc;
    std::string prefix;
    std::function<void()> run;
  } jobs[] = {
      {"mp3 merge", "m.txt", "ffmpeg failed on 1.wav: ", [&] { mergeFileAudio(app, "m.txt", "mp3"); }},
      {"m4b merge", "b.txt", "ffmpeg merge m4b failed: ", [&] { mergeFileAudio(app, "b.txt", "m4b"); }},
      {"effects save", "e.txt", "ffmpeg failed: ", [&] { saveRawAudio(app, "e.txt", "a", b64, "wav", 1.5, 1, 1); }},
      {"m4a save", "a.txt", "m4a conversion failed: ffmpeg wav->m4a failed: ",
       [&] { saveRawAudio(app, "a.txt", "a", b64, "m4a", 1, 1, 1); }},
  };
  // A short output is caught by the input's own length (its WAV header, its
  // MP3 frames) also when ffmpeg prints no "Duration" line. A failure message
  // is the line that says what failed; ffmpeg's messages, with their full
  // paths, go to the log.
  // ffmpeg's word that the disk is full leads the message.
  const struct {
    const char* mode;
    const char* reason;
    bool whole;  // the message is the prefix and the reason, nothing more
    const char* logs = "";
  } modes[] = {
      {"empty", "it wrote no audio that can be read", false},
      {"short", "it wrote ", false},
      {"quiet-short", "it wrote ", false},
      {"trailer", "the disk is full: writing its output failed (exit status 0)", true, "Error writing trailer of "},
      {"full", "the disk is full: exit status 1", true, "av_interleaved_write_frame(): No space left on device"},
  };
  for (const auto& [mode, reason, whole, logs] : modes) {
    fake.mode(mode);
    for (const Job& job : jobs) {
      SCOPED_TRACE(std::string(job.name) + ", " + mode);
      const auto before = treeOf(audio(job.doc));
      const auto data = fs::readFile(dir / ".dravik_tts" / "files" / (std::string(job.doc) + ".json"));
      std::string error = "succeeded";
      ::testing::internal::CaptureStdout();
      try {
        job.run();
      } catch (const std::exception& e) {
        error = e.what();
      }
      const std::string logged = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(error.rfind(job.prefix, 0), 0u) << error;
      EXPECT_NE(error.find(reason), std::string::npos) << error;
      if (whole) {
        EXPECT_EQ(error, job.prefix + reason);
        // The full path is in the log, not in the message.
        const std::string said = std::string(logs) + (std::string(mode) == "trailer" ? dir.string() : "");
        EXPECT_NE(logged.find(said), std::string::npos) << logged;
      }
      EXPECT_EQ(treeOf(audio(job.doc)), before);
      EXPECT_EQ(fs::readFile(dir / ".dravik_tts" / "files" / (std::string(job.doc) + ".json")), data);
    }
  }
}

// The program's own joins (WAV data, MP3 frames) go through the atomic
// writer: a write that fails leaves the earlier merged file and no temporary.
TEST_F(AudioTest, FailedWriteOfAJoinKeepsTheEarlierFile) {
  makeTone(audio("w.txt/1.wav"), 1);
  makeTone(audio("w.txt/2.wav"), 1);
  makeTone(audio("m.txt/1.mp3"), 2, "-c:a libmp3lame -write_xing 0 -id3v2_version 0");
  makeTone(audio("m.txt/2.mp3"), 2, "-c:a libmp3lame -write_xing 0 -id3v2_version 0");
  saveDoc("w.txt", {cell("a", "one", "done", "w.txt/1.wav"), cell("b", "two", "done", "w.txt/2.wav")});
  saveDoc("m.txt", {cell("a", "one", "done", "m.txt/1.mp3"), cell("b", "two", "done", "m.txt/2.mp3")});
  fs::writeFileAtomic(audio("w.txt/w.txt.wav"), "earlier wav");
  fs::writeFileAtomic(audio("m.txt/m.txt.mp3"), "earlier mp3");

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  for (const char* doc : {"w.txt", "m.txt"}) {
    SCOPED_TRACE(doc);
    const auto before = treeOf(audio(doc));
    struct rlimit small = saved;
    // Room for the first part, not for both.
    small.rlim_cur = sfs::file_size(audio(std::string(doc) + (std::string(doc) == "w.txt" ? "/1.wav" : "/1.mp3"))) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error = "succeeded";
    try {
      mergeFileAudio(app, doc, std::string(doc) == "w.txt" ? "wav" : "mp3");
    } catch (const std::exception& e) {
      error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(error.rfind("failed to save merged audio: write ", 0), 0u) << error;
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_EQ(treeOf(audio(doc)), before);
  }
  ::signal(SIGXFSZ, oldHandler);
}

// A close stops the merge's ffmpeg runs (they are killed, later ones refused):
// the merge fails instead of leaving the stopped part out, the earlier
// audiobook stays byte for byte and no temporary is left. The first part of
// each needs no ffmpeg, so a merge that went on would write a short file.
TEST_F(AudioTest, AMergeWhoseFfmpegIsStoppedKeepsTheEarlierAudiobook) {
  makeTone(audio("m.txt/1.mp3"), 2, "-c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0");
  makeTone(audio("m.txt/2.wav"), 2);
  makeTone(audio("w.txt/1.wav"), 2, "-c:a pcm_s16le");
  makeTone(audio("w.txt/2.mp3"), 2, "-c:a libmp3lame");
  saveDoc("m.txt", {cell("a", "one", "done", "m.txt/1.mp3"), cell("b", "two", "done", "m.txt/2.wav")});
  saveDoc("w.txt", {cell("a", "one", "done", "w.txt/1.wav"), cell("b", "two", "done", "w.txt/2.mp3")});
  fs::writeFileAtomic(audio("m.txt/m.txt.mp3"), "earlier mp3");
  fs::writeFileAtomic(audio("w.txt/w.txt.wav"), "earlier wav");

  pell::testing::FakeFfmpeg fake(dir / "tools");
  fake.mode("killed");
  const struct {
    const char* doc;
    const char* format;
    const char* error;
  } cases[] = {
      {"m.txt", "mp3", "ffmpeg failed on 2.wav: signal: Killed"},
      {"w.txt", "wav", "ffmpeg failed on 2.mp3: signal: Killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto before = treeOf(audio(c.doc));
    std::string error = "succeeded";
    try {
      mergeFileAudio(app, c.doc, c.format);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(fake.pids().empty());
    EXPECT_EQ(treeOf(audio(c.doc)), before);
  }

  // Once the close has stopped the tools, a run is refused: in a child
  // process, since the refusal holds for the rest of the process.
  fake.mode("");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " after the close");
    const auto before = treeOf(audio(c.doc));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      stopTools(std::chrono::milliseconds(0));
      std::string text = "succeeded";
      try {
        mergeFileAudio(app, c.doc, c.format);
      } catch (const std::exception& e) {
        text = e.what();
      }
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string error;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string refused = c.error;
    refused.replace(refused.find("signal: Killed"), std::string::npos, "the program is closing");
    EXPECT_EQ(error, refused);
    EXPECT_EQ(treeOf(audio(c.doc)), before);
  }
}

// A project handed over with its dravik_audio linked to a folder outside it:
// no operation writes or deletes there, each says why.
TEST_F(AudioTest, AudioFolderLinkedOutOfTheProjectIsNeverWrittenOrDeleted) {
  const sfs::path scratch = dir.string() + "-scratch";
  sfs::remove_all(scratch);
  makeTone(scratch / "Music" / "song.wav", 1);
  sfs::create_directories(scratch / "Documents");
  fs::writeFileAtomic(scratch / "Music" / "song.mp3", "mp3");
  fs::writeFileAtomic(scratch / "Documents" / "letter.wav", "kept");
  sfs::remove_all(dir / "dravik_audio");
  sfs::create_directory_symlink(scratch, dir / "dravik_audio");
  saveDoc("Music", {cell("a", "song", "done", "Music/song.wav")});
  saveDoc("n.txt", {cell("a", "x")});
  sfs::path src = dir / "tone.wav";
  makeTone(src, 1, "-c:a pcm_s16le");
  const std::string b64 = base64::encode(*fs::readFile(src));
  const auto before = treeOf(scratch);

  struct Row {
    const char* name;
    std::string folder;
    std::function<void()> run;
  } rows[] = {
      {"DeleteFileAudio", "dravik_audio", [&] { deleteFileAudio(app, "Documents"); }},
      {"CleanCellAudio", "dravik_audio/Music", [&] { cleanCellAudio(app, "Music", "mp3"); }},
      {"SaveRawAudio", "dravik_audio/n.txt", [&] { saveRawAudio(app, "n.txt", "a", b64, "wav", 1, 1, 1); }},
      {"SaveRawAudio with effects", "dravik_audio/n.txt",
       [&] { saveRawAudio(app, "n.txt", "a", b64, "m4a", 1.5, 1, 1); }},
      {"wav merge", "dravik_audio/Music", [&] { mergeFileAudio(app, "Music", "wav"); }},
      {"m4b merge", "dravik_audio/Music", [&] { mergeFileAudio(app, "Music", "m4b"); }},
      {"RenameFile", "dravik_audio", [&] { renameFile(app, "Music", "Tunes"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error = "succeeded";
    try {
      row.run();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, (dir / row.folder).string() + " leads outside the project folder through a link");
    EXPECT_EQ(treeOf(scratch), before);
  }
  EXPECT_EQ(loadFileData(app, "n.txt").cellList()[0].status, "idle");
  EXPECT_EQ(loadFileData(app, "Music").fileName, "Music");
  sfs::remove_all(scratch);
}

// Links that stay inside do not get in the way: a project opened through a
// link works as ever, and a link for one document's audio folder is removed
// as a link, never through it.
TEST_F(AudioTest, LinksThatStayInsideTheProjectStillWork) {
  const sfs::path via = dir.string() + "-link";
  sfs::remove(via);
  sfs::create_directory_symlink(dir, via);
  app.projectPath = via.string();
  makeTone(audio("w.txt/1.wav"), 1);
  saveDoc("w.txt", {cell("a", "one", "done", "w.txt/1.wav")});
  sfs::path src = dir / "tone.wav";
  makeTone(src, 1, "-c:a pcm_s16le");
  saveRawAudio(app, "w.txt", "a", base64::encode(*fs::readFile(src)), "wav", 1, 1, 1);
  EXPECT_EQ(mergeFileAudio(app, "w.txt", "wav"), "w.txt/w.txt.wav");
  cleanCellAudio(app, "w.txt", "wav");
  EXPECT_EQ(treeOf(audio("w.txt")).count("w.txt.wav"), 1u);
  EXPECT_EQ(treeOf(audio("w.txt")).count("00001_one.wav"), 0u);

  const sfs::path scratch = dir.string() + "-scratch";
  sfs::remove_all(scratch);
  sfs::create_directories(scratch);
  fs::writeFileAtomic(scratch / "kept.wav", "kept");
  sfs::create_directory_symlink(scratch, audio("d.txt"));
  deleteFileAudio(app, "d.txt");
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(audio("d.txt"))));
  EXPECT_EQ(*fs::readFile(scratch / "kept.wav"), "kept");
  sfs::remove_all(scratch);

  // A document's folder linked to another folder of the project (its own
  // folder, its data): nothing is written or removed there.
  fs::writeFileAtomic(dir / "mine.wav", "the user's own");
  fs::writeFileAtomic(dir / "r.txt.wav", "the user's own too");
  fs::writeFileAtomic(dir / ".dravik_tts" / "files" / "other.wav", "not audio of r.txt");
  saveDoc("r.txt", {cell("a", "one", "done", "r.txt/mine.wav")});
  const std::string b64 = base64::encode(*fs::readFile(src));
  for (const char* target : {"..", "../.dravik_tts/files"}) {
    SCOPED_TRACE(target);
    sfs::remove(audio("r.txt"));
    sfs::create_directory_symlink(target, audio("r.txt"));
    const auto before = treeOf(dir);
    const std::string refused =
        (via / "dravik_audio" / "r.txt").string() + " leads outside the project's audio folder through a link";
    for (const auto& run :
         std::vector<std::function<void()>>{[&] { cleanCellAudio(app, "r.txt", "wav"); },
                                            [&] { saveRawAudio(app, "r.txt", "a", b64, "wav", 1, 1, 1); },
                                            [&] { mergeFileAudio(app, "r.txt", "wav"); }}) {
      std::string error = "succeeded";
      try {
        run();
      } catch (const std::exception& e) {
        error = e.what();
      }
      // The merge finds no audio of the cells there before it would write.
      if (error != "no audio to merge") {
        EXPECT_EQ(error, refused);
      }
      EXPECT_EQ(treeOf(dir), before);
    }
  }
  sfs::remove(audio("r.txt"));
  sfs::remove(via);
}

// The seconds of audio a file holds: where its audio stream's last packet
// ends, whatever its header states.
double heldSeconds(const sfs::path& p) {
  const std::string out = sh("ffmpeg -nostdin -hide_banner -i '" + p.string() + "' -map 0:a:0 -c copy -f null - 2>&1");
  const auto at = out.rfind("time=");
  if (at == std::string::npos) return 0;
  return reportedInputSeconds("Duration: " + out.substr(at + 5));
}

// A received project whose cell file holds a playlist or a concat script
// naming audio elsewhere on the disk (absolutely or by ../), or bytes no
// reader takes: ffmpeg is never let pick its reader, so every merge leaves
// that part out, answers with the cell's own audio alone, and states no more
// than it holds.
TEST_F(AudioTest, APlaylistInACellsPlaceNeverBringsOutsideAudio) {
  const sfs::path scratch = dir.string() + "-outside";
  sfs::remove_all(scratch);
  makeTone(scratch / "music.mp3", 3.4, "-c:a libmp3lame");
  const std::string outside = (scratch / "music.mp3").string();
  const std::string upward = "../../../" + scratch.filename().string() + "/music.mp3";  // from dravik_audio/p.txt
  makeTone(audio("p.txt/00002_two.wav"), 1);
  ASSERT_TRUE(sfs::exists(audio("p.txt") / upward));
  auto hls = [](const std::string& at) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:3,\n" + at + "\n#EXT-X-ENDLIST\n";
  };
  const struct {
    const char* name;
    std::string content;
  } parts[] = {
      {"an HLS list naming it absolutely", hls(outside)},
      {"an HLS list naming it by ../", hls(upward)},
      {"an ffconcat script", "ffconcat version 1.0\nfile '" + outside + "'\nfile '" + upward + "'\n"},
      {"a WAV header over nothing ffmpeg can read", std::string("RIFF\x24\0\0\0WAVEjunk", 16) + std::string(64, 'x')},
  };
  for (const auto& part : parts) {
    fs::writeFileAtomic(audio("p.txt/00001_one.wav"), part.content);
    saveDoc("p.txt",
            {cell("a", "one", "done", "p.txt/00001_one.wav"), cell("b", "two", "done", "p.txt/00002_two.wav")});
    for (const std::string format : {"wav", "mp3", "m4b"}) {
      SCOPED_TRACE(std::string(part.name) + ", " + format);
      std::string answer;
      try {
        answer = mergeFileAudio(app, "p.txt", format);
      } catch (const std::exception& e) {
        answer = e.what();
      }
      ASSERT_EQ(answer, "p.txt/p.txt." + format);
      const sfs::path merged = audio(answer);
      const double held = heldSeconds(merged);
      EXPECT_NEAR(held, 1.0, 0.15);  // the cell's own tone, not the 3.4 s from outside
      EXPECT_LE(probeSeconds(merged), held + 0.1);
      sfs::remove(merged);
    }
  }
  sfs::remove_all(scratch);
}

// A cell's file swapped for a link to audio outside the project once the
// merge has begun (it runs for minutes over a long book): the merge opens
// each part without following a link and checks what it opened, so the
// part is left out and the book holds the cells' own audio alone.
TEST_F(AudioTest, APartSwappedForALinkDuringTheMergeIsLeftOut) {
  const sfs::path scratch = dir.string() + "-outside";
  sfs::remove_all(scratch);
  makeTone(scratch / "music.wav", 3.4);
  pell::testing::ScopedEnv hooks("PELLAPP_TEST_HOOKS", "1");
  for (const std::string format : {"wav", "mp3", "m4b"}) {
    SCOPED_TRACE(format);
    sfs::remove_all(audio("p.txt"));
    for (const char* name : {"00001_one.wav", "00002_two.wav", "00003_three.wav"})
      makeTone(audio(std::string("p.txt/") + name), 1);
    saveDoc("p.txt", {cell("a", "one", "done", "p.txt/00001_one.wav"), cell("b", "two", "done", "p.txt/00002_two.wav"),
                      cell("c", "three", "done", "p.txt/00003_three.wav")});
    const std::string last = audio("p.txt/00003_three.wav").string();
    std::atomic<bool> swapped{false};
    mergePartHook() = [&](const std::string& path) {
      if (path != last || swapped.exchange(true)) return;
      sfs::remove(last);
      sfs::create_symlink(scratch / "music.wav", last);
    };
    std::string answer;
    try {
      answer = mergeFileAudio(app, "p.txt", format);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    mergePartHook() = nullptr;
    EXPECT_TRUE(swapped);
    ASSERT_EQ(answer, "p.txt/p.txt." + format);
    const double held = heldSeconds(audio(answer));
    // Two cells of 1 s (and their pauses in a WAV), never the 3.4 s from outside.
    EXPECT_GT(held, 1.8);
    EXPECT_LT(held, 3.0);
  }
  sfs::remove_all(scratch);
}

// Measuring a part never waits: a FIFO put in a WAV's place answers 0 at once.
TEST_F(AudioTest, TheWavLengthOfAFifoIsNoneAndAnsweredAtOnce) {
  const sfs::path fifo = audio("f.txt/00001_one.wav");
  sfs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto seconds = std::async(std::launch::async, [&] { return runInputSeconds(fifo.string(), ToolResult{}); });
  if (seconds.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on the FIFO after 30 s";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the waiting open go on
  }
  EXPECT_EQ(seconds.get(), 0);
}

// A WAV whose data runs past what its header states is read as stated (as
// ffmpeg reads it): its chapter is the audio the book holds of it, and the
// chapters end where the audio does.
TEST_F(AudioTest, M4bChaptersAddUpToTheAudioOfAPartLongerThanItsHeader) {
  makeTone(audio("l.txt/1.wav"), 3);
  makeTone(audio("l.txt/2.wav"), 1);
  std::string wav = *fs::readFile(audio("l.txt/1.wav"));
  const size_t sizeAt = audio::parseWav(wav)->dataOffset - 4;
  wav.replace(sizeAt, 4, std::string("\x80\xbb\0\0", 4));  // 48000 bytes: one second stated of three
  fs::writeFileAtomic(audio("l.txt/1.wav"), wav);
  saveDoc("l.txt", {cell("a", "one", "done", "l.txt/1.wav"), cell("b", "two", "done", "l.txt/2.wav")});
  ASSERT_EQ(mergeFileAudio(app, "l.txt", "m4b"), "l.txt/l.txt.m4b");
  const sfs::path out = audio("l.txt/l.txt.m4b");
  const std::string ends =
      sh("ffprobe -v error -show_chapters -of csv=p=0 -show_entries chapter=end_time '" + out.string() + "'");
  ASSERT_FALSE(ends.empty());
  const double lastEnd = std::stod(ends.substr(ends.rfind('\n', ends.size() - 2) + 1));
  EXPECT_NEAR(lastEnd, 2.0, 0.1) << ends;
  EXPECT_NEAR(heldSeconds(out), 2.0, 0.1);
  EXPECT_LE(probeSeconds(out), heldSeconds(out) + 0.1);
}

// ffmpeg can write an M4B whose stated length runs far past its audio (here
// its chapters do): the merge fails and keeps the earlier book.
TEST_F(AudioTest, AnM4bStatingMoreThanItHoldsFailsTheMerge) {
  makeTone(audio("o.txt/1.wav"), 1);
  saveDoc("o.txt", {cell("a", "one", "done", "o.txt/1.wav")});
  fs::writeFileAtomic(audio("o.txt/o.txt.m4b"), "earlier book");
  pell::testing::FakeFfmpeg fake(dir / "tools");
  fake.mode("overstate");
  std::string error = "succeeded";
  try {
    mergeFileAudio(app, "o.txt", "m4b");
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind("ffmpeg merge m4b failed: it states ", 0), 0u) << error;
  EXPECT_TRUE(*fs::readFile(audio("o.txt/o.txt.m4b")) == "earlier book") << "the earlier book was replaced";
}

// A document's name may take the whole 250 bytes a name has (115 Cyrillic
// letters are 230): every merge of it, and every file a merge makes on the
// way, stays within the file system's name limit.
TEST_F(AudioTest, ADocumentWithTheLongestTitleMergesToEveryFormat) {
  std::string russian, japanese = "1";
  for (int i = 0; i < 125; ++i) russian += "Я";
  for (int i = 0; i < 83; ++i) japanese += "本";
  for (const std::string& name : {russian, japanese}) {
    ASSERT_EQ(name.size(), 250u);
    const std::string folder = fileAudioDirName(name);
    makeTone(audio(folder + "/00001_one.wav"), 1);
    makeTone(audio(folder + "/00002_two.wav"), 1);
    saveDoc(name,
            {cell("a", "one", "done", folder + "/00001_one.wav"), cell("b", "two", "done", folder + "/00002_two.wav")});
    for (const std::string format : {"wav", "mp3", "m4b"}) {
      SCOPED_TRACE(name + " " + format);
      std::string answer;
      try {
        answer = mergeFileAudio(app, name, format);
      } catch (const std::exception& e) {
        answer = e.what();
      }
      EXPECT_EQ(answer, folder + "/" + folder + "." + format);
      EXPECT_NEAR(heldSeconds(audio(folder) / (folder + "." + format)), format == "wav" ? 2.4 : 2.0, 0.15);
    }
  }
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff", 2)})
    EXPECT_EQ(base64::decode(base64::encode(s)), s);
  for (const char* bad : {"A", "AB=C", "A===", "AA=A", "AA\nA", "AAA*"})
    EXPECT_THROW(base64::decode(bad), std::invalid_argument) << bad;
  try {
    base64::decode("AB=C");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "illegal base64 data at input byte 2");  // the page shows the position
  }
}

}  // namespace
