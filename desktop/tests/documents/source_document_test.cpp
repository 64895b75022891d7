// Source documents that are no regular files (FIFOs, links to devices or to
// /proc) or that are too large: every road that reads one answers at once with
// an error that names it, the other documents keep their statuses, and an edit
// of another document made meanwhile is saved.
#include "documents/source_document.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/file_digest.h"
#include "base/fs.h"
#include "core/project_layout.h"
#include "documents/conversion.h"
#include "documents/project.h"
#include "documents/text_extraction.h"
#include "support/cell_data_fixture.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using namespace pell::testing;

// Far above what any of these roads takes once it refuses at once; a road that
// reads a FIFO or /dev/zero never answers.
constexpr auto kAnswerLimit = std::chrono::seconds(15);

struct Outcome {
  bool answered = false;  // within kAnswerLimit
  json answer;
  std::string error;      // the road's error text, "" when it answered
  std::string editError;  // the error of the edit of a.txt made meanwhile
};

class SourceDocumentTest : public ProjectFixture {
 protected:
  void SetUp() override {
    ProjectFixture::SetUp();
    dataHome_.emplace("XDG_DATA_HOME", appData_.path().string());
    // a.txt: imported, its source changed since; p.txt: not imported yet.
    fs::writeFileAtomic(dir.path() / "a.txt", "changed");
    FileData a = makeDoc("a.txt", 1);
    a.originalMd5 = digest::bytesMd5("original");
    saveFileData(app, a);
    fs::writeFileAtomic(dir.path() / "p.txt", "pending");
  }

  // Runs `road` in a child process, on one thread, while another thread saves
  // `edit` as the text of a.txt's first cell. Answers what the road answered
  // once both ended; when they had not within kAnswerLimit, a failure and an
  // outcome not answered (the child is then killed, so that a road that hangs
  // fails the test, not the run).
  Outcome runBesideAnEdit(const std::function<json()>& road, const std::string& edit) {
    int fds[2];
    Outcome none{false, json(), "<no answer>", "<no answer>"};
    if (::pipe(fds) != 0) return none;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      json answer, error, editError = "";
      std::thread roadThread([&] {
        try {
          answer = road();
          error = "";
        } catch (const std::exception& e) {
          error = e.what();
        }
      });
      std::thread editThread([&] {
        try {
          json delta;
          delta["updated"] = json::array({json{{"id", "c0"}, {"text", edit}}});
          callOp(app, "SaveCellsDelta", {"a.txt", delta.dump()});
        } catch (const std::exception& e) {
          editError = e.what();
        }
      });
      roadThread.join();
      editThread.join();
      const std::string out = json{{"answer", answer}, {"error", error}, {"editError", editError}}.dump();
      for (size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) ::_exit(2);
        done += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    std::string got;
    bool ended = false;
    while (!ended) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fds[0], POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) ended = true;
      else got.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "no answer within " << kAnswerLimit.count() << " s";
      return none;
    }
    json j = json::parse(got);
    return Outcome{true, j["answer"], j["error"].get<std::string>(), j["editError"].get<std::string>()};
  }

  // The text of a.txt's first cell as stored.
  std::string storedEdit() {
    auto text = fs::readFile(fileDataPath(app, "a.txt"));
    return text ? json::parse(*text)["cells"][0]["text"].get<std::string>() : "";
  }

  ScratchDir appData_, outside_;
  std::optional<testing::ScopedEnv> dataHome_;
};

// Each kind of source that must not be read, on each road that reads a source:
// the import of a pending document (OpenFile) and of a path
// (ImportFileFromPath), and, once the document has a data file, the statuses
// of all documents (GetFileStatuses) and its change check (CheckFileChanged).
TEST_F(SourceDocumentTest, SourceThatCannotBeReadAnswersAtOnceOnEveryRoad) {
  const stdfs::path pipe = outside_.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  struct Kind {
    std::string name;
    std::function<void(const stdfs::path&)> make;
    std::string importError;  // what an import answers
    std::string reason;       // what CheckFileChanged says after the source's path
  } kinds[] = {
      {"fifo.txt", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       R"(cannot import "fifo.txt": it is not a regular file (a FIFO))", "it is not a regular file (a FIFO)"},
      {"zero.txt", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); },
       R"(cannot import "zero.txt": it is not a regular file (a device))", "it is not a regular file (a device)"},
      // A kind the speech server converts: refused before it is sent.
      {"piped.docx", [&](const stdfs::path& p) { stdfs::create_symlink(pipe, p); },
       R"(cannot import "piped.docx": it is not a regular file (a FIFO))", "it is not a regular file (a FIFO)"},
      // Sparse: the size alone refuses it, before any read.
      {"big.txt",
       [](const stdfs::path& p) {
         fs::writeFileAtomic(p, "");
         ASSERT_EQ(::truncate(p.c_str(), 200 << 20), 0);
       },
       R"("big.txt" is too large to import (200 MB; the limit is 128 MB))",
       "it is too large (200 MB; the limit is 128 MB)"},
      // An archive can carry it: the program's environment, keys and all.
      {"env.txt", [](const stdfs::path& p) { stdfs::create_symlink("/proc/self/environ", p); },
       R"(cannot import "env.txt": it is a system file (/proc), not a user's file)",
       "it is a system file (/proc), not a user's file"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const stdfs::path source = dir.path() / k.name;
    k.make(source);
    const std::string sourcePath = source.string();
    // A link out of the project folder is never read: refused as such, and orphaned.
    const bool linkOut = stdfs::is_symlink(source);
    const std::string importError =
        linkOut ? "cannot import \"" + k.name + "\": " + sourcePath + " is a link that leads outside the project folder"
                : k.importError;
    const std::pair<const char*, std::function<json()>> imports[] = {
        {"OpenFile", [&] { return callOp(app, "OpenFile", {k.name}); }},
        {"ImportFileFromPath",
         [&] {
           return callOp(app, "ImportFileFromPath", {sourcePath, ""});
         }},
    };
    for (const auto& [road, run] : imports) {
      SCOPED_TRACE(road);
      const std::string edit = std::string(road) + " of " + k.name;
      auto out = runBesideAnEdit(run, edit);
      EXPECT_EQ(out.error, importError);
      EXPECT_EQ(out.editError, "");
      EXPECT_EQ(storedEdit(), edit);
      EXPECT_EQ(fs::entryPresence(fileDataPath(app, k.name)), fs::Presence::Absent);
    }

    // The state of a project someone else worked on: the document was imported.
    FileData d = makeDoc(k.name, 1);
    d.originalMd5 = digest::bytesMd5("original");
    saveFileData(app, d);

    auto statuses =
        runBesideAnEdit([&] { return callOp(app, "GetFileStatuses", json::array()); }, "GetFileStatuses of " + k.name);
    EXPECT_EQ(statuses.error, "");
    EXPECT_EQ(statuses.editError, "");
    EXPECT_EQ(storedEdit(), "GetFileStatuses of " + k.name);
    std::map<std::string, json> by;
    for (const json& s : statuses.answer) by[s["fileName"]] = s;
    // What cannot be read is not reported as changed; the others as they are.
    EXPECT_EQ(by[k.name]["fileState"], linkOut ? "orphaned" : "included");
    EXPECT_EQ(by[k.name]["inProject"], true);
    EXPECT_EQ(by[k.name]["changed"], false);
    EXPECT_EQ(by["a.txt"]["changed"], true);
    EXPECT_EQ(by["p.txt"]["fileState"], "pending");

    auto changed =
        runBesideAnEdit([&] { return callOp(app, "CheckFileChanged", {k.name}); }, "CheckFileChanged of " + k.name);
    EXPECT_EQ(changed.error, linkOut ? "" : "cannot read the source file " + sourcePath + ": " + k.reason);
    EXPECT_EQ(changed.editError, "");
    EXPECT_EQ(storedEdit(), "CheckFileChanged of " + k.name);
  }
}

// Every read of a source refuses what is no regular file on its own, whatever
// checked the source before (it may have been replaced since).
TEST_F(SourceDocumentTest, EveryReadOfASourceRefusesAFifo) {
  const std::string fifo = (dir.path() / "late.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const SpeechServer server{"http://127.0.0.1:1", ""};
  const std::pair<const char*, std::function<void()>> reads[] = {
      {"readFileUTF8", [&] { readFileUTF8(fifo); }},
      {"extractText", [&] { extractText(fifo, "eng", nullptr, [&] { return server; }); }},
      {"convertViaServer", [&] { convertViaServer([&] { return server; }, fifo); }},
      {"uploadPDFAndGetInfo", [&] { uploadPDFAndGetInfo(server, fifo); }},
      {"sourceDocumentMd5", [&] { sourceDocumentMd5(fifo); }},
  };
  for (const auto& [road, read] : reads) {
    SCOPED_TRACE(road);
    auto out = runBesideAnEdit(
        [&] {
          read();
          return json();
        },
        road);
    EXPECT_NE(out.error.find("is not a regular file (a FIFO)"), std::string::npos) << out.error;
  }
}

// A FIFO in place of a data file is no data file: the statuses and the change
// check answer as for a document not yet imported.
TEST_F(SourceDocumentTest, DataFileThatIsAFifoIsNotWaitedFor) {
  fs::writeFileAtomic(dir.path() / "b.txt", "text");
  ASSERT_EQ(::mkfifo(fileDataPath(app, "b.txt").c_str(), 0644), 0);
  auto statuses = runBesideAnEdit([&] { return callOp(app, "GetFileStatuses", json::array()); }, "statuses");
  std::map<std::string, json> by;
  for (const json& s : statuses.answer) by[s["fileName"]] = s;
  EXPECT_EQ(by["b.txt"]["fileState"], "pending");
  EXPECT_EQ(by["a.txt"]["changed"], true);
  auto changed = runBesideAnEdit([&] { return callOp(app, "CheckFileChanged", {"b.txt"}); }, "check");
  EXPECT_EQ(changed.error, "");
  EXPECT_EQ(changed.answer, false);
}

// Only entries that can be documents are listed: FIFOs, sockets and devices,
// or links to them, are not (found by their status, never opened). One that
// has a data file is still listed, as every document with a data file is.
TEST_F(SourceDocumentTest, ListFilesShowsOnlyEntriesThatCanBeDocuments) {
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((outside_.path() / "pipe").c_str(), 0644), 0);
  stdfs::create_symlink(outside_.path() / "pipe", dir.path() / "piped.txt");
  stdfs::create_symlink("/dev/zero", dir.path() / "zero.txt");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir.path() / "sock.txt").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  stdfs::create_symlink(dir.path() / "a.txt", dir.path() / "link.txt");  // a link to a document is one

  auto names = [&] {
    std::set<std::string> out;
    for (const json& f : callOp(app, "ListFiles", json::array())) out.insert(f["name"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"a.txt", "link.txt", "p.txt"}));
  saveFileData(app, makeDoc("fifo.txt", 1));
  EXPECT_EQ(names(), (std::set<std::string>{"a.txt", "fifo.txt", "link.txt", "p.txt"}));
}

// A file of the project folder whose name is longer than a data file's can be
// (255 bytes, the most a file name may have) is listed, and opening or
// importing it says that its name is too long.
TEST_F(SourceDocumentTest, NameTooLongForADataFileSaysSo) {
  const std::string name = std::string(251, 'n') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  fs::writeFileAtomic(dir.path() / name, "Some text.");
  bool listed = false;
  for (const json& f : callOp(app, "ListFiles", json::array())) listed = listed || f["name"] == name;
  EXPECT_TRUE(listed);
  const std::string tooLong = "file name too long (255 bytes; the limit is 250 bytes)";
  EXPECT_EQ(callError(app, "OpenFile", {name}), tooLong);
  EXPECT_EQ(callError(app, "ImportFileFromPath", {(dir.path() / name).string(), ""}), tooLong);
  EXPECT_EQ(callError(app, "OpenFile", {"a/b.txt"}), "invalid file name");
}

// ---- which file is a document's source ------------------------------------

// A project "book" in a home folder: its folder holds chapter.txt, an older
// draft never imported, draft.txt, imported from the folder, and
// sources/ch1.txt, imported from a subfolder; the user imported an outside
// chapter.txt of the same name and diary.txt, and edited each document. Roads then copy, move or rename the project or
// a document, and a folder is opened as the page opens it.
class DocumentSourceRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataHome_.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    book_ = home_.path() / "book";
    outside_ = home_.path() / "outside";
    stdfs::create_directories(book_);
    stdfs::create_directories(outside_);
    write(book_ / "chapter.txt", "FOLDER DRAFT of the chapter, an older file.");
    write(book_ / "draft.txt", "The draft, as imported.");
    write(outside_ / "chapter.txt", "The chapter, as imported.");
    write(outside_ / "diary.txt", "Dear diary.");
    write(book_ / "sources" / "ch1.txt", "Chapter one, as imported.");
    open(book_);
    call("OpenFile", {"draft.txt"});
    call("ImportFileFromPath", {(book_ / "sources" / "ch1.txt").string(), ""});
    call("ImportFileFromPath", {(outside_ / "chapter.txt").string(), ""});
    call("ImportFileFromPath", {(outside_ / "diary.txt").string(), ""});
    for (const char* doc : {"chapter.txt", "draft.txt", "diary.txt", "ch1.txt"}) edit(book_, doc);
  }
  void TearDown() override { app_.ctx = nullptr; }

  static void write(const stdfs::path& p, const std::string& s) {
    stdfs::create_directories(p.parent_path());
    fs::writeFileAtomic(p, s);
  }
  static stdfs::path dataOf(const stdfs::path& root, const std::string& doc) {
    return root / ".dravik_tts" / "files" / (doc + ".json");
  }
  static std::string firstCell(const stdfs::path& root, const std::string& doc) {
    const auto text = fs::readFile(dataOf(root, doc));
    return text ? json::parse(*text)["cells"][0]["text"].get<std::string>() : "<no data file>";
  }
  static std::string edited(const std::string& doc) { return "MY EDITED " + doc + ", an hour of work."; }
  // What an import by an earlier version wrote: the same, without where the source was.
  static void asEarlierVersion(const stdfs::path& root) {
    for (const auto& e : stdfs::directory_iterator(root / ".dravik_tts" / "files")) {
      json d = json::parse(*fs::readFile(e.path()));
      d.erase("sourceInProject");
      d.erase("projectSource");
      write(e.path(), d.dump(2));
    }
  }
  static void copyProject(const stdfs::path& from, const stdfs::path& to) {
    stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }
  json call(const std::string& op, const json& args, std::string* error = nullptr) {
    try {
      return callOp(app_, op, args);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return json();
    }
  }
  void open(const stdfs::path& root) {
    std::string err;
    call("OpenProject", {root.string()}, &err);
    ASSERT_EQ(err, "");
  }
  // The page's edit of the document's first cell in the project at `root`.
  void edit(const stdfs::path& root, const std::string& doc) {
    app_.projectPath = root.string();
    const std::string id = json::parse(*fs::readFile(dataOf(root, doc)))["cells"][0]["id"];
    json delta;
    delta["updated"] = json::array({json{{"id", id}, {"text", edited(doc)}}});
    std::string err;
    call("SaveCellsDelta", {doc, delta.dump()}, &err);
    ASSERT_EQ(err, "");
  }

  ScratchDir home_;
  std::optional<testing::ScopedEnv> dataHome_;
  stdfs::path book_, outside_;
  App app_;
};

// Each road, through the operations as the page calls them on the project it
// opens last: a document follows its own source only (the project's file of
// its name for one imported from the folder, the outside file where the user
// chose it for this project). Where none is followed the document reads
// orphaned, is never changed, and a reparse is refused with the edits kept,
// whatever file of its name the folder holds.
TEST_F(DocumentSourceRoadsTest, ADocumentReadsOnlyItsOwnSource) {
  const stdfs::path moved = home_.path() / "book2", copy = home_.path() / "book copy", twin = home_.path() / "twin";
  // How the document reads at the folder opened last.
  enum class Reads { Outside, Folder, Nothing };
  struct Doc {
    std::string name;
    Reads reads;
  };
  struct Road {
    std::string label;
    std::function<stdfs::path()> change;  // answers the folder opened last
    std::vector<Doc> docs;
  };
  const std::vector<Doc> followed = {
      {"chapter.txt", Reads::Outside}, {"diary.txt", Reads::Outside}, {"draft.txt", Reads::Folder}};
  const std::vector<Doc> notFollowed = {
      {"chapter.txt", Reads::Nothing}, {"diary.txt", Reads::Nothing}, {"draft.txt", Reads::Folder}};
  const std::vector<Road> roads = {
      {"the project as it is", [&] { return book_; }, followed},
      {"copied, the copy opened",
       [&] {
         copyProject(book_, copy);
         return copy;
       },
       notFollowed},
      {"moved and opened there, then a copy put back at the old path and opened",
       [&] {
         stdfs::rename(book_, moved);
         open(moved);
         copyProject(moved, book_);
         return book_;
       },
       notFollowed},
      {"moved and opened there, a copy put back at the old path, the moved one opened again",
       [&] {
         stdfs::rename(book_, moved);
         open(moved);
         copyProject(moved, book_);
         open(book_);
         return moved;
       },
       followed},
      {"moved while a copy was put back at the old path: neither is taken for the moved one",
       [&] {
         stdfs::rename(book_, moved);
         copyProject(moved, book_);
         return moved;
       },
       notFollowed},
      {"renamed and opened, then a backup of it opened",
       [&] {
         stdfs::rename(book_, moved);
         open(moved);
         copyProject(moved, copy);
         return copy;
       },
       notFollowed},
      {"renamed and opened, then a crafted project carrying its identity opened",
       [&] {
         stdfs::rename(book_, moved);
         open(moved);
         stdfs::create_directories(twin / ".dravik_tts" / "files");
         stdfs::copy_file(moved / ".dravik_tts" / "project_id", twin / ".dravik_tts" / "project_id");
         stdfs::copy_file(dataOf(moved, "diary.txt"), dataOf(twin, "diary.txt"));
         stdfs::copy_file(dataOf(moved, "chapter.txt"), dataOf(twin, "chapter.txt"));
         write(twin / "chapter.txt", "FOLDER DRAFT of the chapter, an older file.");
         stdfs::copy_file(dataOf(moved, "draft.txt"), dataOf(twin, "draft.txt"));
         write(twin / "draft.txt", "The draft, as imported.");
         return twin;
       },
       notFollowed},
      {"the choices pushed out of the list by 1000 imports into another project",
       [&] {
         json list = json::array();
         for (int i = 0; i < 1000; ++i)
           list.push_back({{"project", (home_.path() / "other").string()},
                           {"id", "0123456789abcdef0123456789abcdef"},
                           {"source", (outside_ / ("n" + std::to_string(i) + ".txt")).string()}});
         write(home_.path() / "data" / "DravikTTS" / "chosen_sources.json", list.dump(2));
         return book_;
       },
       notFollowed},
      {"a damaged identity, replaced at open",
       [&] {
         write(book_ / ".dravik_tts" / "project_id", "not an identity\n");
         return book_;
       },
       notFollowed},
      {"an earlier version's records, the project copied",
       [&] {
         asEarlierVersion(book_);
         copyProject(book_, copy);
         return copy;
       },
       notFollowed},
      {"an earlier version's records, the project renamed and opened",
       [&] {
         asEarlierVersion(book_);
         stdfs::rename(book_, moved);
         return moved;
       },
       followed},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    for (const auto& p : {moved, copy, twin}) stdfs::remove_all(p);
    stdfs::remove_all(book_);
    stdfs::remove_all(home_.path() / "data");
    SetUp();
    const stdfs::path at = road.change();
    open(at);
    // The outside files change since their import, as the folder's files do not.
    write(outside_ / "chapter.txt", "The chapter, revised outside.");
    write(outside_ / "diary.txt", "Dear diary, a secret.");
    std::map<std::string, json> statuses;
    for (const json& s : call("GetFileStatuses", json::array())) statuses[s["fileName"]] = s;
    for (const auto& doc : road.docs) {
      SCOPED_TRACE(doc.name);
      const std::string before = *fs::readFile(dataOf(at, doc.name));
      const bool outside = doc.reads == Reads::Outside;
      EXPECT_EQ(statuses[doc.name]["fileState"], doc.reads == Reads::Nothing ? "orphaned" : "included");
      EXPECT_EQ(statuses[doc.name]["changed"], outside);
      EXPECT_EQ(call("CheckFileChanged", {doc.name}), outside);
      std::string err;
      call("ReparseFile", {doc.name, "eng"}, &err);
      if (doc.reads == Reads::Nothing) {
        EXPECT_NE(err.find(", is not read again: "), std::string::npos) << err;
        EXPECT_EQ(*fs::readFile(dataOf(at, doc.name)), before);
      } else {
        EXPECT_EQ(err, "");
        const std::string text = *fs::readFile((outside ? outside_ : at) / doc.name);
        EXPECT_EQ(firstCell(at, doc.name), text);
      }
      EXPECT_EQ(fs::readFile(dataOf(at, doc.name))->find("FOLDER DRAFT"), std::string::npos);
    }
  }
}

// Each kind of source (a file of the project folder, one of a subfolder, an
// outside file the user chose) on each road a project takes: renamed, moved,
// a backup opened before the original is renamed, a disk unplugged while a
// backup opens, an earlier version's records. At the project's place each
// document follows its own file: changed, its reparse brings the new text,
// and no file of another folder ever comes in. A backup follows its own
// files of the folder, never a file chosen for the original.
TEST_F(DocumentSourceRoadsTest, EachDocumentFollowsItsOwnFileWhereverTheProjectGoes) {
  const stdfs::path renamed = home_.path() / "book2", shelf = home_.path() / "shelf",
                    elsewhere = home_.path() / "shelf" / "book", backup = home_.path() / "book backup",
                    disk = home_.path() / "media" / "disk", onDisk = disk / "book", away = home_.path() / ".unplugged",
                    templates = home_.path() / "templates";
  const std::vector<std::string> docs = {"draft.txt", "ch1.txt", "chapter.txt", "diary.txt"};
  // The file each document follows in the project at `root`, or "" (an outside one) for the outside files.
  auto ownFile = [&](const stdfs::path& root, const std::string& doc) -> stdfs::path {
    if (doc == "draft.txt") return root / "draft.txt";
    if (doc == "ch1.txt") return root / "sources" / "ch1.txt";
    return outside_ / doc;
  };
  // A folder of the same layout at the old place (a sequel, a backup put
  // back), whose files must never come into the project.
  auto sequelAt = [&](const stdfs::path& root) {
    write(root / "draft.txt", "OTHER FOLDER's draft.");
    write(root / "sources" / "ch1.txt", "OTHER FOLDER's chapter one.");
  };
  // The copy opened while its original cannot be reached takes no choice of it.
  auto copyTakesNoChoice = [&](const stdfs::path& copy) {
    open(copy);
    for (const char* doc : {"chapter.txt", "diary.txt"}) {
      SCOPED_TRACE(std::string("the copy opened meanwhile: ") + doc);
      EXPECT_NE(sourceChoice(copy, outside_ / doc), SourceChoice::Chosen);
      std::string err;
      call("ReparseFile", {doc, "eng"}, &err);
      EXPECT_NE(err.find(", is not read again: "), std::string::npos) << err;
    }
  };
  struct Road {
    std::string label;
    std::function<stdfs::path()> change;  // answers the project's folder, opened last
    stdfs::path copy;                     // a copy opened on the road, checked afterwards
  };
  const std::vector<Road> roads = {
      {"renamed, a folder of the same layout made at the old path",
       [&] {
         stdfs::rename(book_, renamed);
         sequelAt(book_);
         return renamed;
       },
       {}},
      {"moved into another folder, opened, then a folder of the same layout made at the old path",
       [&] {
         stdfs::create_directories(shelf);
         stdfs::rename(book_, elsewhere);
         open(elsewhere);
         sequelAt(book_);
         return elsewhere;
       },
       {}},
      {"a backup opened once, then the original renamed",
       [&] {
         copyProject(book_, backup);
         open(backup);
         stdfs::rename(book_, renamed);
         return renamed;
       },
       backup},
      {"a backup opened, a template imported into it, then the original renamed",
       [&] {
         copyProject(book_, backup);
         open(backup);
         write(templates / "template.txt", "A template for a new book.");
         std::string err;
         call("ImportFileFromPath", {(templates / "template.txt").string(), ""}, &err);
         EXPECT_EQ(err, "");
         stdfs::rename(book_, renamed);
         open(renamed);
         return renamed;
       },
       backup},
      {"on a disk, unplugged (its mount point gone) while a backup opens, plugged back",
       [&] {
         stdfs::create_directories(disk);
         stdfs::rename(book_, onDisk);
         open(onDisk);
         copyProject(onDisk, backup);
         stdfs::rename(disk, away);
         copyTakesNoChoice(backup);
         stdfs::rename(away, disk);
         return onDisk;
       },
       backup},
      {"on a disk, unplugged (its mount point left empty) while a backup opens, plugged back",
       [&] {
         stdfs::create_directories(disk);
         stdfs::rename(book_, onDisk);
         open(onDisk);
         copyProject(onDisk, backup);
         stdfs::create_directories(away);
         stdfs::rename(onDisk, away / "book");
         copyTakesNoChoice(backup);
         stdfs::rename(away / "book", onDisk);
         return onDisk;
       },
       backup},
      {"an earlier version's records, opened, then moved",
       [&] {
         asEarlierVersion(book_);
         open(book_);
         stdfs::create_directories(shelf);
         stdfs::rename(book_, elsewhere);
         return elsewhere;
       },
       {}},
      {"an earlier version's records, renamed before it is opened",
       [&] {
         asEarlierVersion(book_);
         stdfs::rename(book_, renamed);
         open(renamed);
         return renamed;
       },
       {}},
      {"an earlier version's records, copied, the copy opened, then the original renamed",
       [&] {
         asEarlierVersion(book_);
         copyProject(book_, backup);
         open(backup);
         stdfs::rename(book_, renamed);
         return renamed;
       },
       backup},
      {"the last version's record of a subfolder's file (kept as chosen outside), renamed",
       [&] {
         json d = json::parse(*fs::readFile(dataOf(book_, "ch1.txt")));
         d["sourceInProject"] = false;
         d.erase("projectSource");
         write(dataOf(book_, "ch1.txt"), d.dump(2));
         const stdfs::path list = home_.path() / "data" / "DravikTTS" / "chosen_sources.json";
         json chosen = json::parse(*fs::readFile(list));
         const std::string id = *fs::readFile(book_ / ".dravik_tts" / "project_id");
         chosen.insert(chosen.begin(), json{{"project", book_.string()},
                                            {"id", id.substr(0, 32)},
                                            {"source", (book_ / "sources" / "ch1.txt").string()}});
         write(list, chosen.dump(2));
         stdfs::rename(book_, renamed);
         sequelAt(book_);
         return renamed;
       },
       {}},
  };
  // Changes each document's own file, reads the statuses and reparses: each
  // follows `follows` (the file's new text), or nothing where `follows` is empty.
  int revision = 0;
  auto check = [&](const stdfs::path& at, const std::map<std::string, stdfs::path>& follows) {
    open(at);
    ++revision;
    for (const auto& [doc, file] : follows)
      if (!file.empty()) write(file, doc + " revised for " + at.filename().string() + ", " + std::to_string(revision));
    std::map<std::string, json> statuses;
    for (const json& st : call("GetFileStatuses", json::array())) statuses[st["fileName"]] = st;
    for (const auto& [doc, file] : follows) {
      SCOPED_TRACE(doc + " in " + at.string());
      const std::string before = *fs::readFile(dataOf(at, doc));
      EXPECT_EQ(statuses[doc]["fileState"], file.empty() ? "orphaned" : "included");
      EXPECT_EQ(statuses[doc]["changed"], !file.empty());
      EXPECT_EQ(call("CheckFileChanged", {doc}), !file.empty());
      std::string err;
      call("ReparseFile", {doc, "eng"}, &err);
      if (file.empty()) {
        EXPECT_NE(err.find(", is not read again: "), std::string::npos) << err;
        EXPECT_EQ(*fs::readFile(dataOf(at, doc)), before);
      } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(firstCell(at, doc), *fs::readFile(file));
      }
      const std::string data = *fs::readFile(dataOf(at, doc));
      EXPECT_EQ(data.find("OTHER FOLDER"), std::string::npos);
      EXPECT_EQ(data.find("FOLDER DRAFT"), std::string::npos);
    }
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    TearDown();
    for (const auto& p :
         {book_, renamed, shelf, backup, home_.path() / "media", away, templates, home_.path() / "data"})
      stdfs::remove_all(p);
    SetUp();
    const stdfs::path at = road.change();
    std::map<std::string, stdfs::path> follows;
    for (const auto& doc : docs) follows[doc] = ownFile(at, doc);
    check(at, follows);
    if (road.copy.empty()) continue;
    // The backup: its own files of the folder, no file chosen for the original.
    follows = {{"draft.txt", ownFile(road.copy, "draft.txt")},
               {"ch1.txt", ownFile(road.copy, "ch1.txt")},
               {"chapter.txt", {}},
               {"diary.txt", {}}};
    check(road.copy, follows);
    // And the project, opened again after it, still follows its own.
    follows.clear();
    for (const auto& doc : docs) follows[doc] = ownFile(at, doc);
    check(at, follows);
  }
}

// A document imported from the project folder, edited, renamed, and a file
// of its new name put in the folder afterwards: that file is not its source
// (nor is its old name's file, another document's), with a record of this
// version or of an earlier one.
TEST_F(DocumentSourceRoadsTest, ARenamedDocumentTakesNoFileOfItsNewName) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier version's record" : "this version's record");
    if (earlier) asEarlierVersion(book_);
    open(book_);
    std::string err;
    call("RenameFile", {"draft.txt", "Final"}, &err);
    ASSERT_EQ(err, "");
    write(book_ / "Final.txt", "FOLDER FILE named Final, never imported.");
    const std::string before = *fs::readFile(dataOf(book_, "Final.txt"));
    std::map<std::string, json> statuses;
    for (const json& s : call("GetFileStatuses", json::array())) statuses[s["fileName"]] = s;
    EXPECT_EQ(statuses["Final.txt"]["fileState"], "orphaned");
    EXPECT_EQ(statuses["Final.txt"]["changed"], false);
    EXPECT_EQ(call("CheckFileChanged", {"Final.txt"}), false);
    call("ReparseFile", {"Final.txt", "eng"}, &err);
    EXPECT_EQ(err, "the source of \"Final.txt\", " + (book_ / "draft.txt").string() +
                       ", is not read again: that file of the project folder is the source of the document "
                       "\"draft.txt\", not of this one");
    EXPECT_EQ(*fs::readFile(dataOf(book_, "Final.txt")), before);
    EXPECT_EQ(firstCell(book_, "Final.txt"), edited("draft.txt"));
    // Back under its own name, it follows its file again.
    err.clear();
    call("RenameFile", {"Final.txt", "draft"}, &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(call("CheckFileChanged", {"draft.txt"}), false);
    stdfs::remove(book_ / "Final.txt");
    TearDown();
    stdfs::remove_all(book_);
    stdfs::remove_all(home_.path() / "data");
    SetUp();
  }
}

// An upgrade from a version that kept bare paths, at a start where a recent
// project cannot be reached (its disk unplugged): once it is back and opened,
// it follows its outside sources again; a project reached at that start that
// never named them gets none.
TEST_F(DocumentSourceRoadsTest, AnUpgradeKeepsTheChoicesOfAProjectThatCannotBeReached) {
  const stdfs::path away = home_.path() / "unplugged", other = home_.path() / "other";
  // The earlier version: no identity, bare paths, its records.
  asEarlierVersion(book_);
  stdfs::remove(book_ / ".dravik_tts" / "project_id");
  write(home_.path() / "data" / "DravikTTS" / "chosen_sources.json",
        json::array({(outside_ / "chapter.txt").string(), (outside_ / "diary.txt").string()}).dump());
  stdfs::create_directories(other / ".dravik_tts" / "files");
  write(recentPath(),
        json::array({{{"name", "other"}, {"path", other.string()}}, {{"name", "book"}, {"path", book_.string()}}})
            .dump());
  stdfs::rename(book_, away);
  attachEarlierChosenSources(&app_);
  stdfs::rename(away, book_);
  attachEarlierChosenSources(&app_);  // a later start changes nothing of it
  open(book_);
  write(outside_ / "chapter.txt", "The chapter, revised outside.");
  for (const char* doc : {"chapter.txt", "diary.txt"}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(call("CheckFileChanged", {doc}), std::string(doc) == "chapter.txt");
    std::string err;
    call("ReparseFile", {doc, "eng"}, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(firstCell(book_, doc), *fs::readFile(outside_ / doc));
  }
  for (const json& e : json::parse(*fs::readFile(home_.path() / "data" / "DravikTTS" / "chosen_sources.json")))
    EXPECT_TRUE(e.is_object() && e["project"] == book_.string()) << e.dump();
}

TEST(SourceDocumentSizes, InMessageUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {640 << 10, "640 KB"},
      {(10 << 20) - (1 << 10), "10 MB"},  // 9.999 MB rounds up to a whole number
      {kMaxSourceBytes, "128 MB"},
      {uint64_t(3) << 29, "1.5 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(humanSize(bytes), text) << bytes;
}

}  // namespace
}  // namespace pell
