#pragma once
// Calls the service against replies far larger than any it sends, for checking that a reply
// past the bound is refused without being held whole.

#include <functional>

namespace zc::test {

// Runs `call` with SERVER_URL naming a loopback server whose every reply is a 256 MiB body,
// once with a declared length and once without, and expects the peak memory to grow well
// below the reply meanwhile.
void call_with_oversized_replies(const std::function<void()>& call);

}  // namespace zc::test
