#pragma once
// Lists as log lines write them: ["a", "b \"c\""].

#include <string>
#include <vector>

#include "base/json_read.h"

namespace zc {

// Each element as quoted_debug_text, separated by a comma and a blank, in brackets.
inline std::string quoted_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quoted_debug_text(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace zc
