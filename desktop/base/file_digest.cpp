// SHA-256 and MD5 of files and byte strings through OpenSSL's digest interface.
#include "base/file_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/fs.h"

namespace pell::digest {

namespace {

// Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7". A 32-byte
// SHA-256 therefore gives 64 characters and a 16-byte MD5 gives 32.
std::string hex(const unsigned char* md, unsigned len) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The context is owned by a unique_ptr that frees it with EVP_MD_CTX_free, so a throw between
// start and finish never leaks it. A null context and a failed init both throw "<name>: digest
// unavailable".
DigestContext startDigest(const EVP_MD* kind, const char* name) {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), kind, nullptr) != 1)
    throw std::runtime_error(std::string(name) + ": digest unavailable");
  return ctx;
}

std::string finishDigest(const DigestContext& ctx, const char* name) {
  // OpenSSL sets len to the chosen digest's own size, which is at most EVP_MAX_MD_SIZE, so one
  // buffer serves both kinds.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw std::runtime_error(std::string(name) + ": digest failed");
  return hex(md, len);
}

// The file is read in 1 MiB chunks, so a file of any size is hashed without being held whole.
std::string fileDigest(const std::filesystem::path& path, const EVP_MD* kind, const char* name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  DigestContext ctx = startDigest(kind, name);
  std::vector<char> buf(1 << 20);
  // The last, short read sets eof and failbit, but gcount still reports its bytes, so they are
  // hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  // Only badbit counts as a failure here; eof after the loop is the normal end of the file.
  if (in.bad()) throw std::runtime_error("read " + path.string() + ": " + std::strerror(errno));
  return finishDigest(ctx, name);
}

// A single EVP_Digest call hashes bytes already in memory; an empty view hashes no bytes.
std::string bytesDigest(std::string_view bytes, const EVP_MD* kind, const char* name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, kind, nullptr) != 1)
    throw std::runtime_error(std::string(name) + ": digest failed");
  return hex(md, len);
}

}  // namespace

// Each public function only picks the OpenSSL digest kind and the name used in error texts; the
// shared helpers above do the work.
std::string fileSha256(const std::filesystem::path& path) { return fileDigest(path, EVP_sha256(), "sha256"); }
std::string bytesSha256(std::string_view bytes) { return bytesDigest(bytes, EVP_sha256(), "sha256"); }
std::string fileMd5(const std::filesystem::path& path) { return fileDigest(path, EVP_md5(), "md5"); }
std::string bytesMd5(std::string_view bytes) { return bytesDigest(bytes, EVP_md5(), "md5"); }

// The file is opened through RegularFile, which refuses non-regular and system files. The digest
// starts only after that open succeeds, and readEach stops with TooLarge before the digest
// finishes.
std::string regularFileMd5(const std::filesystem::path& path, uint64_t maxBytes) {
  fs::RegularFile file(path);
  DigestContext ctx = startDigest(EVP_md5(), "md5");
  file.readEach(maxBytes, [&](std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); });
  return finishDigest(ctx, "md5");
}

}  // namespace pell::digest
