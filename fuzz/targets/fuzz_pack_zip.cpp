// Voice-pack, dictionary and recognition-model archives as a pack installation
// unpacks them, with the limit the archive's size allows: whatever the archive
// holds, nothing lands outside the folder, a refused archive leaves nothing in
// it, and what lands stays within the limit.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "fuzz_input.h"
#include "models/zip_extract.h"

namespace stdfs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const stdfs::path work = stdfs::temp_directory_path() / ("fuzz_pack_zip_" + std::to_string(::getpid()));
  const stdfs::path dest = work / "d";
  std::error_code ec;
  stdfs::remove_all(work, ec);
  stdfs::create_directories(dest, ec);
  fuzz::MemFile f(data, size);
  pell::ExtractOptions o = pell::packExtractOptions(static_cast<int64_t>(size), f.path());
  o.last = {"data/list.json"};
  bool ok = true;
  try {
    pell::extractZip(f.path(), dest, o);
  } catch (const std::exception&) {
    ok = false;
  }
  for (const auto& e : stdfs::directory_iterator(work, ec))
    if (e.path() != dest) __builtin_trap();  // outside the folder
  int64_t total = 0;
  for (auto it = stdfs::recursive_directory_iterator(dest, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!ok) __builtin_trap();  // a refused archive left something
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  if (total > o.maxBytes) __builtin_trap();
  stdfs::remove_all(work, ec);
  return 0;
}
