// The JSON reader against nlohmann's own parse of the same text: both accept or both refuse,
// and an accepted document is the same value, its object keys in ascending byte order.

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "fuzz_check.h"

namespace {

using Reference = nlohmann::json;  // objects in std::map order: ascending bytes, last value kept

struct ReferenceParse {
  Reference value;  // discarded when nlohmann refuses the text
  bool repeated_key = false;
};

// nlohmann's parse, noting whether an object of the text names a key twice.
ReferenceParse reference_parse(std::string_view text) {
  ReferenceParse parse;
  std::vector<std::set<std::string>> open_objects;
  auto note = [&](int, Reference::parse_event_t event, Reference& parsed) {
    if (event == Reference::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Reference::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == Reference::parse_event_t::key) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) {
        parse.repeated_key = true;
      }
    }
    return true;
  };
  parse.value = Reference::parse(text.begin(), text.end(), note, /*allow_exceptions=*/false);
  return parse;
}

int depth_of(const Reference& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& child : value) {
      deepest = std::max(deepest, depth_of(child));
    }
    return deepest + 1;
  }
  return 0;
}

// The agreement rule: the reader takes what nlohmann takes, except a byte-order mark, a nesting
// deeper than its bound, and a repeated key when it is asked to refuse one.
bool reader_accepts(std::string_view text, const ReferenceParse& reference,
                    zc::DuplicateKeys duplicates) {
  if (reference.value.is_discarded() || text.starts_with("\xEF\xBB\xBF")) {
    return false;
  }
  if (duplicates == zc::DuplicateKeys::reject && reference.repeated_key) {
    return false;
  }
  return depth_of(reference.value) <= zc::kJsonDepthLimit;
}

bool same_value(const zc::json& read, const Reference& reference) {
  if (read.type() != reference.type()) {
    return false;
  }
  switch (read.type()) {
    case zc::json::value_t::object: {
      if (read.size() != reference.size()) {
        return false;
      }
      auto theirs = reference.begin();
      for (auto ours = read.begin(); ours != read.end(); ++ours, ++theirs) {
        if (ours.key() != theirs.key() || !same_value(ours.value(), theirs.value())) {
          return false;
        }
      }
      return true;
    }
    case zc::json::value_t::array:
      if (read.size() != reference.size()) {
        return false;
      }
      for (std::size_t i = 0; i < read.size(); ++i) {
        if (!same_value(read[i], reference[i])) {
          return false;
        }
      }
      return true;
    case zc::json::value_t::string:
      return read.get_ref<const std::string&>() == reference.get_ref<const std::string&>();
    case zc::json::value_t::boolean:
      return read.get<bool>() == reference.get<bool>();
    case zc::json::value_t::number_integer:
      return read.get<std::int64_t>() == reference.get<std::int64_t>();
    case zc::json::value_t::number_unsigned:
      return read.get<std::uint64_t>() == reference.get<std::uint64_t>();
    case zc::json::value_t::number_float:
      return read.get<double>() == reference.get<double>();
    default:
      return true;  // null
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = zc::fuzz::text_of(data, size);
  ReferenceParse reference = reference_parse(text);
  for (auto duplicates : {zc::DuplicateKeys::last_wins, zc::DuplicateKeys::reject}) {
    auto read = zc::parse_json_document(text, duplicates);
    FUZZ_CHECK(read.ok() == reader_accepts(text, reference, duplicates));
    if (read) {
      FUZZ_CHECK(same_value(*read, reference.value));
    } else {
      FUZZ_CHECK(!read.error().empty());
    }
  }
  return 0;
}
