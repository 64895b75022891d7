// The page's choosers: announced as events, answered by a page, and the
// folder listing that only an open chooser allows.
#include "core/page_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(d.question("Delete?", "", {"Delete", "Cancel"}, "Cancel"), "");
}

TEST_F(PageDialogsTest, ShowFolderTellsThePagesThePath) {
  PageDialogs d(pages.emit(), home.string());
  d.showFolder(docs.string() + "/sub/..");
  EXPECT_EQ(pages.waitFor("dialog:show-folder")["path"], docs.string());
}

}  // namespace
}  // namespace pell
