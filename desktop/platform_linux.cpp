/*
 * Reads the ACPI lid state files to tell whether a lid is closed.
 */
#include "platform_linux.h"

#include <filesystem>

#include "base/fs.h"

namespace pell {

bool isLidClosedAt(const std::string& acpiLidDir) {
  std::error_code ec;
  // The error_code overload yields no entries for a missing folder, so a machine without ACPI lids
  // reports open.
  for (const auto& entry : std::filesystem::directory_iterator(acpiLidDir, ec)) {
    auto text = fs::readFile(entry.path() / "state");
    if (text && text->find("closed") != std::string::npos) return true;
  }
  return false;
}

bool isLidClosed() { return isLidClosedAt("/proc/acpi/button/lid"); }

}  // namespace pell
