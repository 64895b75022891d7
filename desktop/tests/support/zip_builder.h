#pragma once
// Writes small ZIP archives (libzip) for tests of pack installation.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace pell::testing {

struct ZipEntry {
  std::string name;  // ends with "/" for a folder
  std::string data;
  int unixMode = -1;          // full st_mode with type bits; -1: no Unix attributes
  int64_t declaredSize = -1;  // the size the archive states for the entry; -1: its true size
};

// Overwrites the uncompressed size that the local and the central header of
// the named entry state (a lying archive).
inline void declareSize(const std::filesystem::path& path, const std::string& name, uint32_t size) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
  };
  int patched = 0;
  // Local headers ("PK\3\4") name the entry at 30, central ones ("PK\1\2") at 46.
  for (const auto& [sig, nameAt, sizeAt] :
       {std::tuple{std::string("PK\3\4", 4), 30, 22}, std::tuple{std::string("PK\1\2", 4), 46, 24}}) {
    for (size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 1)) {
      const size_t lengthAt = at + (nameAt == 30 ? 26 : 28);
      if (at + nameAt + name.size() > bytes.size() || u16(lengthAt) != name.size() ||
          bytes.compare(at + nameAt, name.size(), name) != 0)
        continue;
      for (int k = 0; k < 4; ++k) bytes[at + sizeAt + k] = static_cast<char>((size >> (8 * k)) & 0xff);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << name;
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void makeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(path.parent_path());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name;
    const auto i = static_cast<zip_uint64_t>(idx);
    if (e.unixMode >= 0) {
      zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(e.unixMode) << 16);
    } else {
      zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_DOS, 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
  for (const auto& e : entries)
    if (e.declaredSize >= 0) declareSize(path, e.name, static_cast<uint32_t>(e.declaredSize));
}

}  // namespace pell::testing
