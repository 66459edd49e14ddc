#pragma once
// How long a test waits for work it started: far above what the work needs on a machine loaded
// to several times its cores, and more under the sanitizers, which slow it down. Work that has
// not finished by then is given up: the test program ends, so that the work cannot run on into
// the cases that follow, against objects that are gone.

#include <chrono>
#include <string_view>

namespace zc::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kWorkBound{180};
#else
inline constexpr std::chrono::seconds kWorkBound{60};
#endif

// Reports that `what` did not finish within kWorkBound and ends the test program.
[[noreturn]] void give_up_on(std::string_view what);

}  // namespace zc::test
