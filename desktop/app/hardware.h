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
json toJson(const HardwareInfo& h);
json toJson(const DeviceInfo& d);

// Probes (each answers its fallback text when the source is missing).
std::string getCPUInfo();
std::string getGPUInfo();
std::string getSystemRAM();
std::string getGPUMemory();

// Parsers of the probe sources, for fixed texts.
std::string cpuNameFromCpuinfo(const std::string& cpuinfo);  // "" when no name line
std::string gpuNameFromLspci(const std::string& lspciMM);    // "" when no display device
std::string formatGigabytes(unsigned long long bytes);       // "16.00 GB"

// The record, probed once per process.
HardwareInfo getHardwareInfo();
std::string deviceClassFor(const std::string& cpuName);
std::string detectDeviceClass();
DeviceInfo deviceInfoFor(const std::string& deviceClass, const HardwareInfo& hw);
DeviceInfo getDeviceInfo();
double getRTFEstimate(const std::string& modelId, const std::string& tier);

void bindHardware(Bindings& b);

}  // namespace pell
