// The page's choosers: announced as events, answered by a page, and the
// folder listing that only an open chooser allows.
#include "core/page_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "core/bindings.h"
#include "support/doc_test_util.h"

namespace pell {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchDir;
using namespace std::chrono_literals;

void touch(const stdfs::path& p) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The pages as the choosers see them: every event is kept.
struct Pages {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  bool listening = true;

  PageDialogs::Emit emit() {
    return [this](const std::string& name, const json& payload) {
      std::lock_guard lock(m);
      events.emplace_back(name, payload);
      cv.notify_all();
      return listening;
    };
  }
  // The payload of the n-th event of that name (waits for it).
  json waitFor(const std::string& name, size_t n = 0) {
    std::unique_lock lock(m);
    json found;
    const bool seen = cv.wait_for(lock, 20s, [&] {
      size_t k = 0;
      for (const auto& [e, p] : events)
        if (e == name && k++ == n) {
          found = p;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(seen) << name;
    return found;
  }
};

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const OpError& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> names(const json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"])
    out.push_back(e["name"].get<std::string>() + ":" + e["kind"].get<std::string>() +
                  (e["link"].get<bool>() ? "@" : ""));
  return out;
}

class PageDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path();
    home = root / "home";
    docs = home / "docs";
    touch(docs / "story.txt");
    touch(docs / "NOTES.TXT");
    touch(docs / "book.md");
    touch(docs / ".secret.txt");
    touch(docs / "sub" / "inner.txt");
    touch(docs / ".cache" / "x.txt");
  }
  ScratchDir scratch;
  stdfs::path root, home, docs;
  Pages pages;
};

TEST_F(PageDialogsTest, NothingIsListedOrAnsweredWithoutAnOpenChooser) {
  PageDialogs d(pages.emit(), home.string());
  EXPECT_EQ(errorOf([&] { d.list(1, docs.string(), 0); }), "no dialog is open");
  EXPECT_EQ(errorOf([&] { d.answer(1, docs.string()); }), "no dialog is open");
  EXPECT_TRUE(d.openChoosers().empty());

  // Once answered, the chooser's id lists nothing either.
  auto chosen = std::async(std::launch::async, [&] { return d.chooseFolder("Pick", ""); });
  const uint64_t id = pages.waitFor("dialog:open")["id"].get<uint64_t>();
  EXPECT_NO_THROW(d.list(id, docs.string(), 0));
  EXPECT_EQ(errorOf([&] { d.list(id + 1, docs.string(), 0); }), "no dialog is open");
  d.answer(id, std::nullopt);
  EXPECT_EQ(chosen.get(), std::nullopt);
  EXPECT_EQ(errorOf([&] { d.list(id, docs.string(), 0); }), "no dialog is open");
  EXPECT_EQ(pages.waitFor("dialog:closed")["id"].get<uint64_t>(), id);
}

TEST_F(PageDialogsTest, FileChooserListsFilteredVisibleFilesAndAnswersTheChosenOne) {
  PageDialogs d(pages.emit(), home.string());
  auto chosen = std::async(std::launch::async, [&] {
    return d.chooseFile("Import txt file", docs.string(), {{"Text Files", "*.txt"}, {"All Files", "*.*"}});
  });
  const json open = pages.waitFor("dialog:open");
  EXPECT_EQ(open["kind"], "file");
  EXPECT_EQ(open["title"], "Import txt file");
  EXPECT_EQ(open["start"], docs.string());
  EXPECT_EQ(open["home"], home.string());
  EXPECT_EQ(open["filters"], json::parse(R"([{"name":"Text Files","pattern":"*.txt"},
                                              {"name":"All Files","pattern":"*.*"}])"));
  EXPECT_EQ(d.openChoosers(), json::array({open}));
  const uint64_t id = open["id"].get<uint64_t>();

  const json txt = d.list(id, docs.string() + "/./", 0);
  EXPECT_EQ(txt["path"], docs.string());
  EXPECT_EQ(txt["parent"], home.string());
  EXPECT_EQ(txt["truncated"], false);
  EXPECT_EQ(names(txt), (std::vector<std::string>{"sub:folder", "NOTES.TXT:file", "story.txt:file"}));
  EXPECT_EQ(names(d.list(id, docs.string(), 1)),
            (std::vector<std::string>{"sub:folder", "book.md:file", "NOTES.TXT:file", "story.txt:file"}));
  EXPECT_EQ(errorOf([&] { d.list(id, docs.string(), 2); }), "no filter 2");

  // A folder is no answer to a file chooser, which then stays open.
  EXPECT_EQ(errorOf([&] { d.answer(id, (docs / "sub").string()); }), "not a file: " + (docs / "sub").string());
  EXPECT_EQ(chosen.wait_for(0s), std::future_status::timeout);
  d.answer(id, (docs / "story.txt").string());
  EXPECT_EQ(chosen.get(), (docs / "story.txt").string());

  // The next chooser without a folder of its own starts where the last answer was.
  auto next = std::async(std::launch::async, [&] { return d.chooseFile("Again", "", {}); });
  const json again = pages.waitFor("dialog:open", 1);
  EXPECT_EQ(again["start"], docs.string());
  EXPECT_EQ(again["last"], docs.string());
  // A chooser without filters lists every visible file.
  EXPECT_EQ(names(d.list(again["id"].get<uint64_t>(), docs.string(), 0)),
            (std::vector<std::string>{"sub:folder", "book.md:file", "NOTES.TXT:file", "story.txt:file"}));
  d.answer(again["id"].get<uint64_t>(), std::nullopt);
  EXPECT_EQ(next.get(), std::nullopt);
}

TEST_F(PageDialogsTest, FolderChooserListsFoldersAndLinksAsTheFileSystemHasThem) {
  stdfs::create_directories(root / "elsewhere" / "deep");
  touch(root / "elsewhere" / "far.txt");
  stdfs::create_directory_symlink(root / "elsewhere", docs / "linked");
  stdfs::create_symlink(docs / "story.txt", docs / "story-link.txt");
  stdfs::create_symlink(docs / "gone", docs / "dangling");

  PageDialogs d(pages.emit(), home.string());
  auto chosen = std::async(std::launch::async, [&] { return d.chooseFolder("Pick", "/no/such/folder"); });
  const json open = pages.waitFor("dialog:open");
  EXPECT_EQ(open["kind"], "folder");
  EXPECT_EQ(open["start"], home.string());  // a missing default folder falls back to home
  const uint64_t id = open["id"].get<uint64_t>();

  EXPECT_EQ(names(d.list(id, docs.string(), 0)), (std::vector<std::string>{"linked:folder@", "sub:folder"}));
  // A link is entered by its own name, and its parent is the folder it is in.
  const json through = d.list(id, (docs / "linked").string(), 0);
  EXPECT_EQ(through["path"], (docs / "linked").string());
  EXPECT_EQ(through["parent"], docs.string());
  EXPECT_EQ(names(through), (std::vector<std::string>{"deep:folder"}));

  EXPECT_EQ(errorOf([&] { d.answer(id, (docs / "story.txt").string()); }),
            "not a folder: " + (docs / "story.txt").string());
  d.answer(id, (docs / "linked").string() + "/");
  EXPECT_EQ(chosen.get(), (docs / "linked").string());

  // A file chooser shows the links to files and the broken ones.
  auto file = std::async(std::launch::async, [&] { return d.chooseFile("Pick", "", {}); });
  const uint64_t fid = pages.waitFor("dialog:open", 1)["id"].get<uint64_t>();
  EXPECT_EQ(names(d.list(fid, docs.string(), 0)),
            (std::vector<std::string>{"linked:folder@", "sub:folder", "book.md:file", "dangling:broken@",
                                      "NOTES.TXT:file", "story-link.txt:file@", "story.txt:file"}));
  EXPECT_EQ(errorOf([&] { d.answer(fid, (docs / "dangling").string()); }),
            "not a file: " + (docs / "dangling").string());
  d.answer(fid, (docs / "story-link.txt").string());
  EXPECT_EQ(file.get(), (docs / "story-link.txt").string());
}

TEST_F(PageDialogsTest, ListingErrors) {
  PageDialogs d(pages.emit(), home.string());
  auto chosen = std::async(std::launch::async, [&] { return d.chooseFile("Pick", "", {}); });
  const uint64_t id = pages.waitFor("dialog:open")["id"].get<uint64_t>();
  const std::string missing = (docs / "missing").string(), file = (docs / "story.txt").string();
  const std::pair<std::string, std::string> cases[] = {
      {"", "not an absolute path"},
      {"docs", "not an absolute path"},
      {missing, "no such folder: " + missing},
      {file, "not a folder: " + file},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(errorOf([&] { d.list(id, path, 0); }), want) << path;
  EXPECT_EQ(errorOf([&] { d.answer(id, "story.txt"); }), "not an absolute path");
  if (::geteuid() != 0) {
    const stdfs::path locked = docs / "locked";
    stdfs::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(errorOf([&] { d.list(id, locked.string(), 0); }),
              "cannot read " + locked.string() + ": Permission denied");
    ::chmod(locked.c_str(), 0700);
  }
  d.answer(id, std::nullopt);
  EXPECT_EQ(chosen.get(), std::nullopt);
}

TEST_F(PageDialogsTest, WithoutAListeningPageAChooserCancelsAtOnce) {
  pages.listening = false;
  PageDialogs d(pages.emit(), home.string());
  EXPECT_EQ(d.chooseFolder("Pick", ""), std::nullopt);
  EXPECT_TRUE(d.openChoosers().empty());
  // A page that started listening as it was announced drew it: it is told the chooser closed.
  EXPECT_EQ(pages.waitFor("dialog:closed")["id"], pages.waitFor("dialog:open")["id"]);
  EXPECT_EQ(d.question("Delete?", "", {"Delete", "Cancel"}, "Cancel"), "");
}

TEST_F(PageDialogsTest, AllFilesListsEveryRegularFileDottedOrNot) {
  const stdfs::path licenses = home / "licenses";
  for (const char* name : {"Apache-2.0", "BSD", "GPL", "GPL-3", "LGPL", "README", "NEWS", "changelog", "GFDL-1.3",
                           "MPL-2.0", "copying.txt", "Artistic.TXT"})
    touch(licenses / name);
  stdfs::create_directory(licenses / "old");
  EXPECT_EQ(caseInsensitiveGlobs("*.*"), std::vector<std::string>{"*"});
  EXPECT_EQ(caseInsensitiveGlobs("*.txt;*.*"), (std::vector<std::string>{"*.[tT][xX][tT]", "*"}));

  PageDialogs d(pages.emit(), home.string());
  auto chosen = std::async(std::launch::async, [&] {
    return d.chooseFile("Import other file", "", {{"All Files", "*.*"}, {"Text Files", "*.txt"}});
  });
  const json open = pages.waitFor("dialog:open");
  // The filter is announced as it was given.
  EXPECT_EQ(open["filters"][0], json::parse(R"({"name":"All Files","pattern":"*.*"})"));
  const uint64_t id = open["id"].get<uint64_t>();
  EXPECT_EQ(names(d.list(id, licenses.string(), 0)),
            (std::vector<std::string>{"old:folder", "Apache-2.0:file", "Artistic.TXT:file", "BSD:file",
                                      "changelog:file", "copying.txt:file", "GFDL-1.3:file", "GPL:file", "GPL-3:file",
                                      "LGPL:file", "MPL-2.0:file", "NEWS:file", "README:file"}));
  EXPECT_EQ(names(d.list(id, licenses.string(), 1)),
            (std::vector<std::string>{"old:folder", "Artistic.TXT:file", "copying.txt:file"}));
  d.answer(id, (licenses / "GPL-3").string());
  EXPECT_EQ(chosen.get(), (licenses / "GPL-3").string());
}

// A stand-in for a network share that stops answering: every file-system call
// under `share` blocks, once `hung` is set, until the test lets it go.
struct HungShare {
  std::string share;
  std::mutex m;
  std::condition_variable cv;
  bool hung = false, released = false;
  int blocked = 0;

  PageDialogs::Probe probe() {
    return [this](const std::string& path) {
      if (path.rfind(share, 0) != 0) return;
      std::unique_lock lock(m);
      if (!hung) return;
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
  }
  void waitBlocked(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return blocked >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST_F(PageDialogsTest, AShareThatStopsAnsweringLeavesEveryChooserUsable) {
  // Shared with the threads left hanging on it, which end once it is let go.
  auto share = std::make_shared<HungShare>();
  share->share = (root / "share").string();
  touch(root / "share" / "books" / "tale.txt");
  const std::string books = (root / "share" / "books").string();
  struct Release {
    std::shared_ptr<HungShare> s;
    ~Release() { s->release(); }
  } release{share};

  // Links into the share hang as it does: a home folder's "Documents" or
  // "Music" on the share, five of them, beside one that leads here.
  for (int i = 0; i < 5; ++i) stdfs::create_directory_symlink(books, docs / ("nas" + std::to_string(i)));
  stdfs::create_directory_symlink(docs / "sub", docs / "here");
  PageDialogs d(pages.emit(), home.string(), 400ms, [share](const std::string& p) {
    std::error_code ec;
    const stdfs::path to = stdfs::read_symlink(p, ec);
    share->probe()(ec ? p : to.string());
  });
  // The last folder used is on the share; then the share hangs.
  auto first = std::async(std::launch::async, [&] { return d.chooseFile("Import txt file", "", {}); });
  const uint64_t firstId = pages.waitFor("dialog:open")["id"].get<uint64_t>();
  d.answer(firstId, books + "/tale.txt");
  EXPECT_EQ(first.get(), books + "/tale.txt");
  {
    std::lock_guard lock(share->m);
    share->hung = true;
  }

  // Every chooser opens, away from the hung folder, and still offers it as the last one.
  size_t n = 1;
  for (const bool folder : {false, true, true}) {
    auto chosen = std::async(std::launch::async, [&] {
      return folder ? d.chooseFolder("Pick", "") : d.chooseFile("Import md file", "", {{"Markdown Files", "*.md"}});
    });
    const json open = pages.waitFor("dialog:open", n++);
    EXPECT_EQ(open["start"], home.string());
    EXPECT_EQ(open["last"], books);
    const uint64_t id = open["id"].get<uint64_t>();
    // The hung folder says so; other folders list as ever.
    EXPECT_EQ(errorOf([&] { d.list(id, books, 0); }), books + " does not answer");
    // The folder holding links into the share lists, however many there are;
    // they lead nowhere it can tell.
    json listing = {{"entries", json::array()}};
    EXPECT_EQ(errorOf([&] { listing = d.list(id, docs.string(), 0); }), "");
    const std::vector<std::string> listed = names(listing);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "sub:folder"), listed.end());
    for (const std::string& e : listed)
      EXPECT_EQ(e.rfind("nas", 0) == 0 && e.find(":folder") != std::string::npos, false) << e;
    // Once they are known not to answer, the link that leads here is followed as ever.
    if (n > 2) {
      EXPECT_EQ(listed.empty() ? "" : listed.front(), "here:folder@");
    }
    // A file or folder picked on the share says so, and the chooser stays open.
    const std::string picked = folder ? books : books + "/tale.txt";
    EXPECT_EQ(errorOf([&] { d.answer(id, picked); }), picked + " does not answer");
    EXPECT_EQ(d.openChoosers().size(), 1u);
    d.answer(id, std::nullopt);
    EXPECT_EQ(chosen.get(), std::nullopt);
  }
}

TEST_F(PageDialogsTest, NoFileSystemCallHoldsTheChoosersWhileItHangs) {
  auto share = std::make_shared<HungShare>();
  share->share = (root / "share").string();
  touch(root / "share" / "tale.txt");
  share->hung = true;
  struct Release {
    std::shared_ptr<HungShare> s;
    ~Release() { s->release(); }
  } release{share};
  // Patience beyond any test's run: the calls below hang for as long as the share does.
  PageDialogs d(pages.emit(), home.string(), std::chrono::hours(24),
                [share](const std::string& p) { share->probe()(p); });
  auto chosen = std::async(std::launch::async, [&] { return d.chooseFile("Pick", "", {}); });
  const uint64_t id = pages.waitFor("dialog:open")["id"].get<uint64_t>();
  auto listing = std::async(std::launch::async, [&] { return errorOf([&] { d.list(id, share->share, 0); }); });
  auto picking =
      std::async(std::launch::async, [&] { return errorOf([&] { d.answer(id, share->share + "/tale.txt"); }); });
  share->waitBlocked(2);
  // While both hang, the choosers are told, listed and cancelled.
  EXPECT_EQ(d.openChoosers().size(), 1u);
  EXPECT_NO_THROW(d.list(id, docs.string(), 0));
  d.answer(id, std::nullopt);
  EXPECT_EQ(chosen.get(), std::nullopt);
  auto next = std::async(std::launch::async, [&] { return d.chooseFolder("Again", ""); });
  const uint64_t nextId = pages.waitFor("dialog:open", 1)["id"].get<uint64_t>();
  d.answer(nextId, docs.string());
  EXPECT_EQ(next.get(), docs.string());
  // Once the share answers again, the late listing comes back and the late
  // pick finds its chooser gone.
  share->release();
  EXPECT_EQ(listing.get(), "");
  EXPECT_EQ(picking.get(), "no dialog is open");
}

TEST_F(PageDialogsTest, ThePageThatAnswersGetsTheChoice) {
  struct Case {
    std::string asker, answerer;
    bool carryOut;
  };
  const Case cases[] = {
      {"page-a", "page-a", false},  // the page that asked
      {"page-a", "page-b", true},   // a reloaded page, or another tab
      {"", "page-b", false},        // opened by no known page
      {"page-a", "", false},        // answered by no known page
  };
  PageDialogs d(pages.emit(), home.string());
  size_t n = 0;
  for (const Case& c : cases) {
    auto chosen = std::async(std::launch::async, [&] {
      PageDialogs::CallScope scope({c.asker, "ImportFileDialog", json::array({"md"})});
      return d.chooseFile("Import md file", "", {{"Markdown Files", "*.md"}});
    });
    const json open = pages.waitFor("dialog:open", n++);
    EXPECT_EQ(open["for"], json::parse(R"({"method":"ImportFileDialog","args":["md"]})"));
    const std::string file = (docs / "book.md").string();
    const json answered = d.answer(open["id"].get<uint64_t>(), file, c.answerer);
    EXPECT_EQ(answered, (json{{"path", file}, {"carryOut", c.carryOut}})) << c.asker << " " << c.answerer;
    // The call gets the choice only when nobody else carries it out.
    EXPECT_EQ(chosen.get(), c.carryOut ? std::nullopt : std::optional<std::string>(file));
  }
  // A cancel is a cancel wherever it comes from; a chooser no page call opened says so.
  auto cancelled = std::async(std::launch::async, [&] { return d.chooseFolder("Pick", ""); });
  const json open = pages.waitFor("dialog:open", n);
  EXPECT_EQ(open["for"], json::parse(R"({"method":"","args":[]})"));
  EXPECT_EQ(d.answer(open["id"].get<uint64_t>(), std::nullopt, "page-b"),
            json::parse(R"({"path":null,"carryOut":false})"));
  EXPECT_EQ(cancelled.get(), std::nullopt);
}

TEST_F(PageDialogsTest, ShowFolderTellsThePagesThePath) {
  PageDialogs d(pages.emit(), home.string());
  d.showFolder(docs.string() + "/sub/..");
  EXPECT_EQ(pages.waitFor("dialog:show-folder")["path"], docs.string());
}

}  // namespace
}  // namespace pell
