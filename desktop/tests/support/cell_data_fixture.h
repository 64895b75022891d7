#pragma once
// Shared by the document tests: calling bound operations as the page does,
// small documents, and a fixture with an open project in a scratch folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/app.h"
#include "core/bindings.h"
#include "documents/cell_data.h"
#include "support/doc_test_util.h"

namespace pell::testing {

// Runs a bound operation by name as the page would and returns its answer.
inline json callOp(App& app, const std::string& name, const json& args) {
  const auto* h = allBindings().find(name);
  if (!h) throw std::runtime_error("no binding " + name);
  return (*h)(app, args);
}

inline std::string callError(App& app, const std::string& name, const json& args) {
  try {
    callOp(app, name, args);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline Cell makeCell(std::string id, std::string text, std::string status = "idle") {
  Cell c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.status = std::move(status);
  return c;
}

inline FileData makeDoc(const std::string& name, int cells) {
  FileData d;
  d.fileName = name;
  d.defaultVoiceParams = VoiceParams::neutral();
  d.cells.emplace();
  for (int i = 0; i < cells; ++i) d.cells->push_back(makeCell("c" + std::to_string(i), "text " + std::to_string(i)));
  return d;
}

struct ProjectFixture : ::testing::Test {
  ScratchDir dir;
  App app;
  void SetUp() override { app.projectPath = dir.path().string(); }
  std::vector<std::string> ids(const FileData& d) {
    std::vector<std::string> out;
    for (const Cell& c : d.cells.value_or(std::vector<Cell>{})) out.push_back(c.id);
    return out;
  }
};

// Sets TZ for one test and restores it afterwards.
struct ScopedTZ {
  std::string old;
  bool had;
  explicit ScopedTZ(const char* tz) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    if (o) old = o;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace pell::testing
