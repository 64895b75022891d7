// Hardware facts, the device class and speed estimates.
#include "core/hardware.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <sstream>

#include "base/fs.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/telemetry.h"

namespace pell {

using namespace std::chrono_literals;

json toJson(const HardwareInfo& h) {
  return json{{"cpu", h.cpu}, {"gpu", h.gpu}, {"systemRAM", h.systemRAM}, {"gpuMemory", h.gpuMemory}};
}

json toJson(const DeviceInfo& d) {
  return json{{"class", d.deviceClass},
              {"description", d.description},
              {"ggufBackend", d.ggufBackend},
              {"onnxBackend", d.onnxBackend}};
}

namespace {
// Splits one `lspci -mm` line into its quoted fields (slot, class, vendor, device, ...).
std::vector<std::string> lspciFields(const std::string& line) {
  // Splits on spaces outside quotes: a quoted field runs to the next quote, which is skipped, and
  // an unquoted one runs to the next space, so `00:02.0 "VGA compatible controller" "Intel
  // Corporation"` gives {"00:02.0", "VGA compatible controller", "Intel Corporation"}.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string f;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') f.push_back(line[i++]);
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') f.push_back(line[i++]);
    }
    out.push_back(f);
  }
  return out;
}

// The longest each lspci run may take before its result counts as failed.
const auto kToolLimit = 5s;
}  // namespace

std::string cpuNameFromCpuinfo(const std::string& cpuinfo) {
  std::istringstream in(cpuinfo);
  std::string line;
  // The first line whose key matches and whose value is not blank wins; lines without a colon are
  // skipped.
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = utf8::trimAsciiSpace(std::string_view(line).substr(0, colon));
    // x86 names the processor "model name"; some other machines "Model" or "Hardware".
    if (key == "model name" || key == "Model" || key == "Hardware") {
      std::string v(utf8::trimAsciiSpace(std::string_view(line).substr(colon + 1)));
      if (!v.empty()) return v;
    }
  }
  return "";
}

std::string gpuNameFromLspci(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Fields 1, 2 and 3 are the class, vendor and device, so a line needs at least four fields.
    auto f = lspciFields(line);
    if (f.size() < 4) continue;
    // Only display devices count; the class is matched in lower case, so "VGA compatible
    // controller" and "3D controller" both qualify.
    const std::string cls = utf8::asciiLower(f[1]);
    if (cls.find("vga") == std::string::npos && cls.find("3d controller") == std::string::npos &&
        cls.find("display controller") == std::string::npos)
      continue;
    const std::string joined = std::string(utf8::trimAsciiSpace(f[2])) + " " + std::string(utf8::trimAsciiSpace(f[3]));
    // Trimmed again so that an empty vendor or device leaves no stray space; a line whose name
    // ends up empty is passed over.
    std::string name(utf8::trimAsciiSpace(joined));
    if (!name.empty()) return name;
  }
  return "";
}

std::string formatGigabytes(unsigned long long bytes) {
  // Two decimals without the locale: round to hundredths in integers.
  unsigned long long hundredths = (bytes * 100ULL + (1ULL << 29)) >> 30;
  // When bytes * 100 would overflow 64 bits, the hundredths come from floating-point division
  // instead.
  if (bytes > (~0ULL) / 100ULL) hundredths = static_cast<unsigned long long>(bytes / 1073741824.0 * 100.0 + 0.5);
  std::string frac = std::to_string(hundredths % 100);
  // Pads single-digit hundredths, so 5 becomes "05" and 1605 becomes "16.05 GB".
  if (frac.size() < 2) frac = "0" + frac;
  return std::to_string(hundredths / 100) + "." + frac + " GB";
}

std::string getCPUInfo() {
  auto text = fs::readFile("/proc/cpuinfo");
  if (!text) return "Unknown CPU";
  std::string name = cpuNameFromCpuinfo(*text);
  return name.empty() ? "Unknown CPU" : name;
}

std::string getGPUInfo() {
  auto r = proc::run({"lspci", "-mm"}, kToolLimit);
  if (!r.ok()) return "Unknown GPU";
  std::string name = gpuNameFromLspci(r.out);
  return name.empty() ? "Unknown GPU" : name;
}

std::string getSystemRAM() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return "Unknown";
  return formatGigabytes(static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize));
}

std::string getGPUMemory() {
  // The display report is lspci; dedicated memory is what a DRM driver exposes.
  auto r = proc::run({"lspci", "-mm"}, kToolLimit);
  // When lspci cannot run, the answer is "Unknown" without looking at the DRM cards.
  if (!r.ok()) return "Unknown";
  std::error_code ec;
  // The first card whose VRAM total is wholly numeric and positive wins; a missing /sys/class/drm
  // sets ec and leaves the loop empty.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    auto text = fs::readFile(e.path() / "device" / "mem_info_vram_total");
    if (!text) continue;
    unsigned long long v = 0;
    const std::string_view t = utf8::trimAsciiSpace(*text);
    auto [p, errc] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (errc == std::errc() && p == t.data() + t.size() && v > 0) return formatGigabytes(v);
  }
  // Without dedicated memory, the GPU is reported as sharing system RAM, for example "16.00 GB
  // (Shared)".
  return getSystemRAM() + " (Shared)";
}

HardwareInfo getHardwareInfo() {
  static std::once_flag once;
  static HardwareInfo info;
  // Probes and sends telemetry on the first call only; concurrent first callers wait, and every
  // call gets a copy of the same record.
  std::call_once(once, [] {
    info.cpu = getCPUInfo();
    info.gpu = getGPUInfo();
    info.systemRAM = getSystemRAM();
    info.gpuMemory = getGPUMemory();
    log::debug("[HW] detected: cpu=\"{}\" gpu=\"{}\" ram=\"{}\" gpuMem=\"{}\"", info.cpu, info.gpu, info.systemRAM,
               info.gpuMemory);
    trackHardwareInfo(info.cpu, info.gpu, info.systemRAM, info.gpuMemory);
  });
  return info;
}

std::string deviceClassFor(const std::string& cpuName) {
  const std::string n = utf8::asciiLower(cpuName);
  auto has = [&](const char* s) { return n.find(s) != std::string::npos; };
  // Substring tests on the lowercased name; newer generations are tested first, and Apple classes
  // apply only when "apple" appears.
  if (has("apple")) {
    if (has("m4")) return "apple_m4";
    if (has("m3")) return "apple_m3";
    if (has("m2")) return "apple_m2";
    if (has("m1")) return "apple_m1";
  }
  // For example, "Intel(R) Core(TM) i7-8550U" has "i7" but not "i9", so it is "cpu_mid".
  if (has("i9") || has("ryzen 9")) return "cpu_fast";
  if (has("i7") || has("ryzen 7")) return "cpu_mid";
  return "cpu_slow";
}

std::string detectDeviceClass() { return deviceClassFor(getHardwareInfo().cpu); }

DeviceInfo deviceInfoFor(const std::string& cls, const HardwareInfo& hw) {
  DeviceInfo d;
  d.deviceClass = cls;
  // rfind at position 0 tests whether the class begins with "apple_".
  if (cls.rfind("apple_", 0) == 0) {
    d.description = hw.cpu + " (Unified Memory)";
    d.ggufBackend = "Metal";
  } else {
    d.description = hw.cpu;
    d.ggufBackend = "CPU";
  }
  d.onnxBackend = "CPU";
  return d;
}

DeviceInfo getDeviceInfo() { return deviceInfoFor(detectDeviceClass(), getHardwareInfo()); }

void bindHardware(Bindings& b) {
  b.add("GetHardwareInfo", [](App&) { return toJson(getHardwareInfo()); });
  b.add("DetectDeviceClass", [](App&) { return detectDeviceClass(); });
  b.add("GetDeviceInfo", [](App&) { return toJson(getDeviceInfo()); });
}

}  // namespace pell
