#pragma once
// The installation's machine identifier as the back end uses it: read once per process.

#include <string>

#include "base/result.h"

namespace zc {

// The machine identifier, read once per process; a failure is kept as
// "Failed to get machine id: {}".
const Result<std::string>& machine_id();

}  // namespace zc
