#pragma once
// check_libs_update: the helper-program list from the maker's web service.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

inline constexpr std::int32_t kLibsListAccepted = 20000;

struct LibInfo {
  std::string name;
  std::string version;
  std::string download_url;
};

struct CheckLibsData {
  std::string platform;
  std::vector<LibInfo> libs;
};

struct CheckLibsResponse {
  std::int32_t code = 0;
  CheckLibsData data;
};

// Reads the reply by field name: every named key is required, other keys are dropped.
Result<CheckLibsResponse> read_check_libs_response(const json& reply);
// The reply's text parsed and read; a repeated field of a record fails it.
Result<CheckLibsResponse> read_check_libs_reply(std::string_view text);

// {"code", "data": {"platform", "libs": [{"name", "version", "downloadUrl"}]}} in this order.
nlohmann::ordered_json check_libs_response_json(const CheckLibsResponse& response);

// "{base}/front-api/check_libs_v2?beta=0&time={time_ms}"
std::string check_libs_url(std::string_view base, std::int64_t time_ms);

// Command body.
boost::asio::awaitable<Result<json>> check_libs_update(AppHandle& app);

}  // namespace zc
