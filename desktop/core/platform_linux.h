#pragma once
// Platform queries answered from the Linux system. None of them fails loudly:
// an unreadable source gives a fixed fallback value.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/timestamp.h"

namespace pell {

class Bindings;

// True when an ACPI lid reports "closed"; false when none is known.
bool isLidClosed();
// Same, reading lid state files under `acpiLidDir` (tests).
bool isLidClosedAt(const std::string& acpiLidDir);

inline constexpr const char* kMachineIdFallback = "linux_error_uuid";

// The machine identifier: lowercase hex SHA-256 of "linux|" + /etc/machine-id,
// or kMachineIdFallback when that file gives no id. Computed once per process.
std::string getHardwareUUID();
// The identifier for the id stored in `machineIdFile` (not cached).
std::string machineIdentifierFrom(const std::string& machineIdFile);

// The distribution's name and version from os-release, or "Linux".
std::string getOSVersion();
// PRETTY_NAME (else NAME and VERSION_ID) of an os-release text; "" when absent.
std::string osVersionFromRelease(std::string_view osRelease);

// The region of the user's locale (de_DE gives DE), or "".
std::string getCountryCode();
// The part after the last "_" of a locale name without codeset or modifier.
std::string countryFromLocale(std::string_view locale);

// The local time zone's name (Europe/Berlin), or "".
std::string systemTimezone();
// `tz` is TZ's value (nullptr when unset); `zoneinfoDir` holds the zone files
// and `localtimeLink` is the system's zone link.
std::string systemTimezoneFrom(const char* tz, const std::string& zoneinfoDir, const std::string& localtimeLink);

// The file's creation time when the file system records one, else its
// modification time.
Timestamp getBirthTime(const struct statx& status);

// Shows a folder in the desktop's file browser (xdg-open, not waited for).
// Throws OpError for an empty or unusable path, std::runtime_error when the
// opener cannot be started.
void openFolder(const std::string& path);

// Opens the desktop's sound settings. Throws std::runtime_error when they
// cannot be started.
void openMicrophoneSettings();

// Microphone permission as a code: 1 granted, 2 restricted, 3 refused at the
// request, 0 refused before. The web view asks the user per origin and grants
// only the program's own page, so the program itself holds the access.
int requestMicrophonePermission();
// "granted", "restricted", "denied-after-request" or "denied" for a code.
std::string microphoneAnswer(int code);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindPlatform(Bindings& b);

}  // namespace pell
