/*
 * Reads the machine id on the first call and returns that same result, even a failure, from then
 * on.
 */
#include "local/machine_identity.h"

#include "platform/machine_id.h"

namespace zc {

const Result<std::string>& machine_id() {
  static const Result<std::string> id = []() -> Result<std::string> {
    auto read = platform::read_machine_id();
    if (!read) {
      return error_text("Failed to get machine id: " + read.error());
    }
    return read;
  }();
  return id;
}

}  // namespace zc
