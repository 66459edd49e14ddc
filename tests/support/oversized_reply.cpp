#include "support/oversized_reply.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/peak_memory.h"
#include "support/scoped_env.h"
#include "support/script_server.h"

namespace zc::test {

void call_with_oversized_replies(const std::function<void()>& call) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "no declared length");
    ScriptServer server([&](const RecordedRequest&) { return big_reply(256 << 20, declared); });
    ScopedEnv env;
    env.set("SERVER_URL", server.url(""));
    reset_peak_memory();
    std::uint64_t before = peak_memory();
    call();
    std::uint64_t growth = peak_memory() - before;
    // Well below the reply, with room for a checked build's quarantine of freed buffers.
    EXPECT_LT(growth, std::uint64_t{96} << 20);
  }
}

}  // namespace zc::test
