// Reading a source document: regular files of real file systems only, within a bound.
#include "documents/source_document.h"

#include <charconv>
#include <filesystem>
#include <iterator>

#include "base/file_digest.h"
#include "base/json_writer.h"

namespace pell {

namespace {

// "<path> is not a regular file (a FIFO)" -> "it is not a regular file (a FIFO)".
std::string clauseAfterPath(const std::string& what, const std::string& path) {
  if (what.size() > path.size() + 1 && what.compare(0, path.size(), path) == 0 && what[path.size()] == ' ')
    return "it " + what.substr(path.size() + 1);
  return what;
}

std::string sizeWithLimit(const fs::ReadError& e) {
  std::string size = humanSize(e.size);
  const std::string limit = humanSize(e.bound);
  if (size == limit) size = "over " + size;  // just past the bound rounds to it
  return size + "; the limit is " + limit;
}

// The text that names the document for a failure of reading it as a source.
fs::ReadError importError(const fs::ReadError& e, const std::string& path) {
  const std::string name = JsonWriter::quoted(std::filesystem::path(path).filename().string());
  switch (e.kind) {
    case fs::ReadError::Kind::NotRegular:
    case fs::ReadError::Kind::SystemFile:
      return fs::ReadError(e.kind, "cannot import " + name + ": " + clauseAfterPath(e.what(), path));
    case fs::ReadError::Kind::TooLarge:
      return fs::ReadError(e.kind, name + " is too large to import (" + sizeWithLimit(e) + ")", e.size, e.bound);
    default: return e;
  }
}

}  // namespace

std::string humanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  // One decimal below 10 ("1.5 GB"), whole numbers above ("128 MB").
  auto r = v < 9.95 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr) + " " + kUnits[unit];
}

std::string sourceReadReason(const fs::ReadError& e, const std::string& path) {
  const std::string what = e.what();
  switch (e.kind) {
    case fs::ReadError::Kind::NotRegular:
    case fs::ReadError::Kind::SystemFile: return clauseAfterPath(what, path);
    case fs::ReadError::Kind::TooLarge: return "it is too large (" + sizeWithLimit(e) + ")";
    default:
      for (const char* verb : {"open ", "read "})
        if (const std::string prefix = verb + path + ": "; what.starts_with(prefix)) return what.substr(prefix.size());
      return what;
  }
}

std::string readSourceDocument(const std::string& path) {
  try {
    return fs::readRegularFile(path, kMaxSourceBytes);
  } catch (const fs::ReadError& e) {
    throw importError(e, path);
  }
}

void checkSourceDocument(const std::string& path) {
  try {
    fs::RegularFile file(path);
    if (file.size() > kMaxSourceBytes)
      throw fs::ReadError(fs::ReadError::Kind::TooLarge, "", file.size(), kMaxSourceBytes);
  } catch (const fs::ReadError& e) {
    throw importError(e, path);
  }
}

std::string sourceDocumentMd5(const std::string& path) { return digest::regularFileMd5(path, kMaxSourceBytes); }

}  // namespace pell
