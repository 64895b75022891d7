#pragma once
// Writes small ZIP archives (libzip) for tests of pack installation.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pell::testing {

struct ZipEntry {
  std::string name;  // ends with "/" for a folder
  std::string data;
  int unixMode = -1;  // full st_mode with type bits; -1: no Unix attributes
};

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
}

}  // namespace pell::testing
