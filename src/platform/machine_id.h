#pragma once
// The installation's machine identifier: the system's machine id (machine-id(5)) passed
// through HMAC-SHA256 keyed with the application identifier, shown as a GUID, so that the raw
// id never leaves the machine and differs from what other applications derive.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace zc::platform {

inline constexpr const char* kMachineIdFile = "/etc/machine-id";

// The identifier derived from `file`, e.g. "3f2a9c1e-0b7d-4e55-9a01-6c2d8e4f1b3a"; the
// reader's error text when the file cannot be read or holds no machine id.
Result<std::string> read_machine_id(const std::filesystem::path& file = kMachineIdFile);

}  // namespace zc::platform
