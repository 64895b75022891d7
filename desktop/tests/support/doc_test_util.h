#pragma once
// Helpers for document tests: a scratch folder, fixture access and texts in
// legacy encodings.
#include <iconv.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.h"

namespace pell::testing {

// A fresh folder under the system temp folder, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelldoc-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::path();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (XDG_DATA_HOME for a scratch application data
// folder) for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path fixturePath(const std::string& name) {
  const char* src = std::getenv("PELL_SOURCE_DIR");
  std::filesystem::path base =
      src ? std::filesystem::path(src) / "desktop" / "tests" / "documents" / "fixtures"
          : std::filesystem::path(__FILE__).parent_path().parent_path() / "documents" / "fixtures";
  return base / name;
}

inline std::string readFixture(const std::string& name) {
  auto s = pell::fs::readFile(fixturePath(name));
  return s ? *s : std::string();
}

// UTF-8 text encoded in a legacy encoding by glibc iconv (the fixtures of
// the encoding tests, made from their UTF-8 twins); "" when the encoding is
// unknown or cannot hold the text.
inline std::string encodeAs(const std::string& utf8, const char* encoding) {
  iconv_t cd = ::iconv_open(encoding, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  const size_t r = ::iconv(cd, &in, &inLeft, &dst, &dstLeft);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "";
  out.resize(out.size() - dstLeft);
  return out;
}

}  // namespace pell::testing
