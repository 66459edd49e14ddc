#include "support/work_bound.h"

#include <cstdio>
#include <cstdlib>

namespace zc::test {

void give_up_on(std::string_view what) {
  std::fprintf(stderr,
               "%.*s did not finish within %lld s: the test program ends, so that it does not run "
               "on into the next case\n",
               static_cast<int>(what.size()), what.data(),
               static_cast<long long>(kWorkBound.count()));
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace zc::test
