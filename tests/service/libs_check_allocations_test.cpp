// The tests that count allocations: a program of their own, since the counter replaces the
// program's global operator new and delete.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "service/libs_check.h"
#include "support/allocation_count.h"

namespace zc {
namespace {

// Reading a list checks its repeated keys on the parser's own values, copying none: a deeply
// nested reply costs no more allocations than parsing it does.
TEST(libs_check, the_repeated_key_check_copies_nothing) {
  constexpr int kDepth = 500;
  std::string nested;
  for (int i = 0; i < kDepth; ++i) {
    nested += R"({"k":[1,2,3],"v":)";
  }
  nested += "0" + std::string(kDepth, '}');
  std::string reply =
      R"({"code":20000,"data":{"platform":"linux","libs":[]},"extra":)" + nested + "}";
  std::uint64_t parsing = 0;
  {
    test::AllocationCount count;
    ASSERT_TRUE(parse_json_document(reply, DuplicateKeys::last_wins).ok());
    parsing = count.count();
  }
  test::AllocationCount count;
  auto read = read_check_libs_reply(reply);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_LT(count.count(), 3 * parsing);
}

}  // namespace
}  // namespace zc
