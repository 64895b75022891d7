// "data:" URLs of local files, the media type taken from the extension.
#include "base/data_url.h"

#include <algorithm>

#include "base/base64.h"
#include "base/fs.h"

namespace pell {

std::string mediaTypeForPath(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".m4a" || ext == ".m4b") return "audio/mp4";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

std::optional<std::string> fileDataURL(const std::filesystem::path& path) {
  auto bytes = fs::readFile(path);
  if (!bytes) return std::nullopt;
  return "data:" + mediaTypeForPath(path) + ";base64," + base64::encode(*bytes);
}

}  // namespace pell
