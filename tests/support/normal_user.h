#pragma once
// Running part of a test as a user whom the file modes bind: root reads and writes any file.

#include <sys/types.h>
#include <unistd.h>

namespace zc::test {

inline constexpr uid_t kNormalUser = 65534;

// While it lives, a process run by root acts as kNormalUser (its threads alike); root again at
// its end, so that root can clean up. `switched` tells whether the ids were changed.
struct AsNormalUser {
  bool switched = geteuid() == 0 && setresgid(kNormalUser, kNormalUser, 0) == 0 &&
                  setresuid(kNormalUser, kNormalUser, 0) == 0;
  AsNormalUser() = default;
  AsNormalUser(const AsNormalUser&) = delete;
  AsNormalUser& operator=(const AsNormalUser&) = delete;
  ~AsNormalUser() {
    if (switched) {
      (void)setresuid(0, 0, 0);
      (void)setresgid(0, 0, 0);
    }
  }
};

}  // namespace zc::test
