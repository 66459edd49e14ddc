/*
 * Reads single JSON values into checked texts and finds a call's arguments by key, giving an error
 * text wherever a value does not fit. The readers build on each other: read_path_text checks the
 * length and hands on to read_nul_free_text, which hands on to read_text. None of them knows its
 * key, so argument_error later wraps their reason with the key and the command.
 */
#include "command_args.h"

#include <vector>

#include <fmt/format.h>

#include "platform/path_limits.h"

namespace zc {
namespace {

constexpr std::string_view kNul = "a text with a NUL character";

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Result<std::string> read_nul_free_text(const json& value) {
  auto text = read_text(value);
  if (text && has_nul(*text)) {
    return error_text(std::string(kNul));
  }
  return text;
}

Result<std::string> read_path_text(const json& value) {
  // Only a string is measured here; a value of another type falls through to the reader below. The
  // size counts bytes, and a path of exactly kMaxPathBytes passes.
  if (value.is_string() && value.get_ref<const std::string&>().size() > platform::kMaxPathBytes) {
    return error_text(fmt::format("a path longer than {} bytes", platform::kMaxPathBytes));
  }
  return read_nul_free_text(value);
}

Result<json> read_nul_free_json(const json& value) {
  // A stack of its own instead of recursion, so that deeply nested input cannot use up the call
  // stack. The pointers stay valid because `value` does not change during the walk.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* next = pending.back();
    pending.pop_back();
    if (next->is_string() && has_nul(next->get_ref<const std::string&>())) {
      return error_text(std::string(kNul));
    }
    if (next->is_object()) {
      for (const auto& [key, member] : next->items()) {
        if (has_nul(key)) {
          return error_text(std::string(kNul));
        }
        pending.push_back(&member);
      }
    } else if (next->is_array()) {
      for (const json& element : *next) {
        pending.push_back(&element);
      }
    }
  }
  return value;
}

namespace args_detail {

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
  // Also reached when the payload is no JSON object, which counts as having no keys.
  return static_cast<const json*>(nullptr);
}

}  // namespace args_detail
}  // namespace zc
