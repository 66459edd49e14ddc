#include "command_args.h"

#include <fmt/format.h>

namespace zc::args_detail {

ErrorText argument_error(const CallArgs& call, std::string_view key, std::string_view reason) {
  return error_text(
      fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason));
}

Result<const json*> lookup(const CallArgs& call, std::string_view key, bool required) {
  if (!call.payload) {
    return argument_error(
        call, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key));
  }
  const json& args = *call.payload;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) {
      return &*it;
    }
  }
  if (required) {
    return argument_error(call, key,
                          fmt::format("command {} missing required key {}", call.command, key));
  }
  return static_cast<const json*>(nullptr);
}

}  // namespace zc::args_detail
