#pragma once
// Writing the page's forwarded console records into the common log.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/result.h"

namespace zc {

struct FrontendLogRecord {
  std::string level;
  std::string message;
};

// An object with "level" and "message", or an array of exactly those two texts.
Result<FrontendLogRecord> read_frontend_log_record(const json& value);

// "error", "warn", "debug" and "trace" keep their level; any other text is info.
LogLevel frontend_log_level(const std::string& level);

// CR LF, then any lone CR or LF, become the two characters '\' 'n'; every other control
// character but the tab becomes "\u" and four hex digits, so that no record spans lines or
// drives a terminal.
std::string escape_line_breaks(const std::string& message);

void write_frontend_records(const std::vector<FrontendLogRecord>& records);

// Command body: writes the batch on the blocking pool and answers null.
boost::asio::awaitable<Result<json>> write_frontend_logs(AppHandle& app,
                                                         std::vector<FrontendLogRecord> records);

}  // namespace zc
