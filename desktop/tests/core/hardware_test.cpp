// Tests of hardware facts, the device class and speed estimates.
#include "core/hardware.h"

#include <gtest/gtest.h>

namespace pell {
namespace {

TEST(DeviceClass, FromProcessorName) {
  // "Apple M2 Pro" gives apple_m2, so words after the chip are ignored. The other rows pin the
  // tiers: i9-13900K and Ryzen 9 are fast, i7-8700 and Ryzen 7 are mid, and i5-8250U, EPYC and
  // unknown names are slow.
  const std::pair<const char*, const char*> cases[] = {
      {"Apple M2 Pro", "apple_m2"},
      {"Apple M4 Max", "apple_m4"},
      {"Apple M1", "apple_m1"},
      {"Apple M3", "apple_m3"},
      {"Apple A14 Bionic", "cpu_slow"},  // an Apple name without M1-M4 goes on to the other tests
      {"Intel(R) Core(TM) i9-13900K", "cpu_fast"},
      {"AMD Ryzen 9 7950X 16-Core Processor", "cpu_fast"},
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "cpu_mid"},
      {"AMD Ryzen 7 5800X", "cpu_mid"},
      {"Intel(R) Core(TM) i5-8250U", "cpu_slow"},
      {"AMD EPYC 7B13", "cpu_slow"},
      {"Unknown CPU", "cpu_slow"},
  };
  for (const auto& [name, cls] : cases) EXPECT_EQ(deviceClassFor(name), cls) << name;
}

TEST(DeviceClass, DeviceInfoColumns) {
  HardwareInfo hw{"Apple M2 Pro", "Apple M2 Pro", "16.00 GB", "16.00 GB (Shared)"};
  // An Apple class adds "(Unified Memory)" to the description and picks Metal for GGUF. A CPU
  // class describes the processor name alone with CPU for both backends.
  EXPECT_EQ(
      toJson(deviceInfoFor("apple_m2", hw)).dump(),
      R"x({"class":"apple_m2","description":"Apple M2 Pro (Unified Memory)","ggufBackend":"Metal","onnxBackend":"CPU"})x");
  hw.cpu = "AMD Ryzen 7 5800X";
  EXPECT_EQ(toJson(deviceInfoFor("cpu_mid", hw)).dump(),
            R"({"class":"cpu_mid","description":"AMD Ryzen 7 5800X","ggufBackend":"CPU","onnxBackend":"CPU"})");
}

TEST(HardwareFacts, ProbeSources) {
  // The value after the "model name" key is answered. Without that key the answer is empty.
  EXPECT_EQ(cpuNameFromCpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
                               "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nstepping\t: 7\n"),
            "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpuNameFromCpuinfo("processor\t: 0\nBogoMIPS\t: 48.00\n"), "");
  // The VGA controller line is answered, as vendor and device joined by a space. The 3D controller
  // after it is not.
  EXPECT_EQ(gpuNameFromLspci(
                "00:00.0 \"Host bridge\" \"Intel Corporation\" \"440FX - 82441FX PMC\" -p00 \"\" \"\"\n"
                "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics 620\" -r07 \"\" \"\"\n"
                "01:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GP108M\" \"\" \"\"\n"),
            "Intel Corporation UHD Graphics 620");
  EXPECT_EQ(gpuNameFromLspci("00:00.0 \"Host bridge\" \"Intel Corporation\" \"440FX\"\n"), "");
  // Bytes are divided by 2^30 and shown with two decimals: 1610612736 is 1.5 × 2^30, giving "1.50
  // GB".
  EXPECT_EQ(formatGigabytes(17179869184ULL), "16.00 GB");
  EXPECT_EQ(formatGigabytes(8ULL << 30), "8.00 GB");
  EXPECT_EQ(formatGigabytes(1610612736ULL), "1.50 GB");
  EXPECT_EQ(formatGigabytes(0), "0.00 GB");
}

TEST(HardwareFacts, RecordIsKeptAndNeverEmpty) {
  // Two calls agree on the CPU, and every field is filled on whatever machine runs this, even
  // where probing finds nothing.
  const HardwareInfo a = getHardwareInfo();
  const HardwareInfo b = getHardwareInfo();
  EXPECT_EQ(a.cpu, b.cpu);
  EXPECT_FALSE(a.cpu.empty());
  EXPECT_FALSE(a.gpu.empty());
  EXPECT_NE(a.systemRAM.find(" GB"), std::string::npos);
  EXPECT_FALSE(a.gpuMemory.empty());
  // The device class follows from the kept CPU name.
  EXPECT_EQ(getDeviceInfo().deviceClass, deviceClassFor(a.cpu));
}

}  // namespace
}  // namespace pell
