#pragma once
// Command-line pieces that the tests of the command builder and of the encoder probe both
// expect.

#include <initializer_list>
#include <string>
#include <vector>

namespace zc::test {

using Args = std::vector<std::string>;

// The quality arguments of "h264_nvenc".
inline const Args kNvencArgs = {"-c:v", "h264_nvenc", "-preset", "p4", "-rc",      "vbr",
                                "-cq",  "23",         "-b:v",    "0",  "-pix_fmt", "nv12"};

inline Args concat(std::initializer_list<Args> parts) {
  Args all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

}  // namespace zc::test
