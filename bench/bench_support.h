// What the engine benchmarks share: the build tree they run from and the model
// files at the real model's dimensions (random weights), made once into it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend.h"

extern char** environ;

namespace bench {

// The build tree: the parent of <build>/bench/, where the benchmarks run; "."
// when the program's own folder is unknown.
inline std::string build_dir() {
  std::string exe = ot::backend_executable_dir();  // <build>/bench/
  if (!exe.empty()) exe.pop_back();
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// The model file that `env` names, else <build>/ostrel-bench/<name>, made by
// `ostrel_make_test_models <flag>` when missing. "" when it cannot be made.
inline std::string model_file(const char* env, const char* name, const char* flag) {
  namespace fs = std::filesystem;
  if (const char* e = std::getenv(env)) return e;
  const fs::path dir = fs::path(build_dir()) / "ostrel-bench";
  const fs::path path = dir / name;
  std::error_code ec;
  if (fs::exists(path, ec)) return path.string();
  fs::create_directories(dir, ec);
  // Made under another name and renamed, so that an interrupted run leaves no half-written model.
  std::string tool = build_dir() + "/bin/ostrel_make_test_models";
  std::string option = flag;
  std::string tmp = path.string() + ".tmp";
  char* argv[] = {tool.data(), option.data(), tmp.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  fs::rename(tmp, path, ec);
  return ec ? std::string() : path.string();
}

// The language model (about 0.6 GB; OSTREL_BENCH_LM names another).
inline std::string lm_file() { return model_file("OSTREL_BENCH_LM", "lm-real-q8.gguf", "--bench-lm"); }
// The codec (about 0.3 GB; OSTREL_BENCH_CODEC names another).
inline std::string codec_file() { return model_file("OSTREL_BENCH_CODEC", "codec-real.gguf", "--bench-codec"); }

}  // namespace bench
