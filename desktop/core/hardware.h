#pragma once
// Hardware facts, the device class and speed estimates.
#include <string>

#include "base/json.h"

namespace pell {

struct App;
class Bindings;

struct HardwareInfo {
  std::string cpu, gpu, systemRAM, gpuMemory;
};
struct DeviceInfo {
  std::string deviceClass, description, ggufBackend, onnxBackend;
};
// The page's records; never fail.
json toJson(const HardwareInfo& h);
json toJson(const DeviceInfo& d);

// Probes; none fails: each answers its fallback text ("Unknown CPU", "Unknown
// GPU", "Unknown") when its source is missing or unreadable.
std::string getCPUInfo();
std::string getGPUInfo();
std::string getSystemRAM();
std::string getGPUMemory();

// Parsers of the probe sources, for fixed texts.
std::string cpuNameFromCpuinfo(const std::string& cpuinfo);  // "" when no name line
std::string gpuNameFromLspci(const std::string& lspciMM);    // "" when no display device
std::string formatGigabytes(unsigned long long bytes);       // "16.00 GB"

// The record, probed once per process; never fails (fallback texts as above).
HardwareInfo getHardwareInfo();
// The device class of a CPU name ("apple_m1".."apple_m4", "cpu_fast", "cpu_mid", else
// "cpu_slow"); detectDeviceClass answers it for this machine. Neither fails.
std::string deviceClassFor(const std::string& cpuName);
std::string detectDeviceClass();
// The class's description and back ends with the probed facts; never fails.
DeviceInfo deviceInfoFor(const std::string& deviceClass, const HardwareInfo& hw);
DeviceInfo getDeviceInfo();

// Registers the hardware operations on `b`.
void bindHardware(Bindings& b);

}  // namespace pell
