// Update check answers as the back end reads them. The first line is the
// running version, the second a version to compare with it, the rest the
// answer's body. Versions compare as a strict order (never both newer, never
// newer than themselves), as machine integers do wherever those hold the
// parts, and an "available" answer names a newer version and a web address.
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "app/update_check.h"
#include "fuzz_input.h"

namespace {

// The parts as machine integers (the old reading), nullopt when one overflows.
std::optional<std::array<long long, 3>> smallParts(std::string v) {
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  std::array<long long, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? v.find('.') : std::string::npos;
    const std::string part = v.substr(0, dot);
    long long n = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), n);
    if (r.ec == std::errc::result_out_of_range) return std::nullopt;
    out[i] = r.ec == std::errc() && r.ptr == part.data() + part.size() ? n : 0;
    if (dot == std::string::npos) break;
    v.erase(0, dot + 1);
  }
  return out;
}

std::string line(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string out(in.substr(0, nl));
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  const std::string local = line(in);
  const std::string other = line(in);
  const bool newer = pell::versionIsNewer(other, local);
  if ((newer && pell::versionIsNewer(local, other)) || pell::versionIsNewer(local, local)) __builtin_trap();
  const auto a = smallParts(other);
  const auto b = smallParts(local);
  if (a && b && newer != (*a > *b)) __builtin_trap();

  const pell::CheckForUpdatesResult r = pell::readUpdateAnswer(200, std::string(in), local);
  if (r.status == "available") {
    if (!r.hasUpdate || !pell::versionIsNewer(r.newVersion, local)) __builtin_trap();
    if (!r.appUrl.empty() && r.appUrl.rfind("https://", 0) != 0 && r.appUrl.rfind("http://", 0) != 0) __builtin_trap();
  } else if ((r.status != "latest" && r.status != "error") || r.hasUpdate) {
    __builtin_trap();
  }
  return 0;
}
