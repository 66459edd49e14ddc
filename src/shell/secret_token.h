#pragma once
// Random secrets that only our own page learns (the media server's path segment, the bridge's
// message prefix), and their comparison in constant time.

#include <string>
#include <string_view>

namespace zc::shell {

// 128 random bits as 32 lower-case hex digits.
std::string random_token();

bool same_token(std::string_view given, std::string_view token);

}  // namespace zc::shell
