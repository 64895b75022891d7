#pragma once
// Platform queries answered from the Linux system.
#include <string>

namespace pell {

// True when an ACPI lid reports "closed"; false when none is known.
bool isLidClosed();
// Same, reading lid state files under `acpiLidDir` (tests).
bool isLidClosedAt(const std::string& acpiLidDir);

// The machine identifier: lowercase hex SHA-256 of "linux|" + /etc/machine-id.
std::string getHardwareUUID();

}  // namespace pell
