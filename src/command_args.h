#pragma once
// Taking the named arguments of one command call out of its JSON object. Each reader names
// its key; an argument error reads
// "invalid args `{key}` for command `{command}`: {reason}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"

namespace zc {

// The arguments of one call: a JSON value, or nothing when the call carried raw bytes.
struct CallArgs {
  std::string_view command;
  const std::optional<json>& payload;
};

namespace args_detail {

ErrorText argument_error(const CallArgs& call, std::string_view key, std::string_view reason);

// The value under `key`; an error when the key is missing and `required`, or when the call
// carried bytes. A missing optional key gives a null pointer.
Result<const json*> lookup(const CallArgs& call, std::string_view key, bool required);

template <class T, class Read>
Result<T> required(const CallArgs& call, std::string_view key, Read read) {
  auto found = lookup(call, key, true);
  if (!found) {
    return std::move(found).take_error();
  }
  auto value = read(**found);
  if (!value) {
    return argument_error(call, key, value.error());
  }
  return std::move(value).value();
}

template <class T, class Read>
Result<std::optional<T>> optional(const CallArgs& call, std::string_view key, Read read) {
  auto found = lookup(call, key, false);
  if (!found) {
    return std::move(found).take_error();
  }
  if (*found == nullptr || (*found)->is_null()) {
    return std::optional<T>{};
  }
  auto value = read(**found);
  if (!value) {
    return argument_error(call, key, value.error());
  }
  return std::optional<T>(std::move(value).value());
}

}  // namespace args_detail

// A text that the system takes as a C string (a path, an address, a process argument): one
// with a NUL character is refused, since the system would end the text there and act on
// another name than the one given.
Result<std::string> read_nul_free_text(const json& value);
// Any JSON value whose texts, keys and strings alike, all go to the system so.
Result<json> read_nul_free_json(const json& value);
// A path: a NUL-free text no longer than the system takes, refused before anything looks at
// it, since every check of a path costs at least its length.
Result<std::string> read_path_text(const json& value);

// The argument under `key`, read by `Read`.
template <class T, Result<T> (*Read)(const json&)>
struct RequiredArg {
  std::string_view key;
  using type = T;
  Result<type> read(const CallArgs& c) const { return args_detail::required<type>(c, key, Read); }
};

// The argument under `key`, read by `Read`; a missing key or null is nothing.
template <class T, Result<T> (*Read)(const json&)>
struct OptionalArg {
  std::string_view key;
  using type = std::optional<T>;
  Result<type> read(const CallArgs& c) const { return args_detail::optional<T>(c, key, Read); }
};

using TextArg = RequiredArg<std::string, read_text>;
using BoolArg = RequiredArg<bool, read_bool>;
using NulFreeTextArg = RequiredArg<std::string, read_nul_free_text>;
using NulFreeJsonArg = RequiredArg<json, read_nul_free_json>;
using OptionalTextArg = OptionalArg<std::string, read_text>;
using OptionalNulFreeTextArg = OptionalArg<std::string, read_nul_free_text>;
using PathTextArg = RequiredArg<std::string, read_path_text>;
using OptionalPathTextArg = OptionalArg<std::string, read_path_text>;
using OptionalU32Arg = OptionalArg<std::uint32_t, read_u32>;
using OptionalU64Arg = OptionalArg<std::uint64_t, read_u64>;

// Any JSON value, null included.
struct JsonArg {
  std::string_view key;
  using type = json;
  Result<type> read(const CallArgs& c) const {
    return args_detail::required<type>(c, key, [](const json& v) -> Result<json> { return v; });
  }
};

// A JSON array whose elements each read as one record.
template <class T>
struct ListArg {
  std::string_view key;
  Result<T> (*read_element)(const json&);
  using type = std::vector<T>;
  Result<type> read(const CallArgs& c) const {
    return args_detail::required<type>(c, key, [this](const json& v) -> Result<type> {
      if (!v.is_array()) {
        return invalid_type(v, "a sequence");
      }
      type out;
      out.reserve(v.size());
      for (const auto& element : v) {
        auto item = read_element(element);
        if (!item) {
          return std::move(item).take_error();
        }
        out.push_back(std::move(item).value());
      }
      return out;
    });
  }
};

}  // namespace zc
