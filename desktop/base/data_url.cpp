// "data:" URLs of local files, the media type taken from the extension.
#include "base/data_url.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "base/base64.h"
#include "base/fs.h"

namespace pell {

// Only ASCII letters are lowercased, so "a.JPEG" gives image/jpeg; an unknown or missing extension
// gives application/octet-stream.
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

namespace {

// PNG, JPEG and WebP by their first bytes.
bool looksLikeImage(std::string_view b) {
  // These are the PNG signature, the JPEG start-of-image marker, and a RIFF container tagged WEBP
  // at offset 8; the size test comes before substr(8, 4), which would throw on input shorter than
  // 8 bytes.
  return b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xff\xd8\xff") ||
         (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

}  // namespace

std::string imageDataURL(const std::filesystem::path& path) {
  const std::string type = mediaTypeForPath(path);
  // The extension fixes the media type and the content must merely be one of the three image
  // formats, so a ".png" holding JPEG bytes passes as image/png.
  if (!type.starts_with("image/")) throw std::runtime_error(path.string() + " is not an image file");
  // The read is bounded by kMaxImageBytes, and the result stays whole in memory.
  const std::string bytes = fs::readRegularFile(path, kMaxImageBytes);
  if (!looksLikeImage(bytes)) throw std::runtime_error(path.string() + " is not an image file");
  return "data:" + type + ";base64," + base64::encode(bytes);
}

}  // namespace pell
