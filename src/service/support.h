#pragma once
// The support-ticket commands: checks and request bodies, sent through the service client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"

namespace zc {

inline constexpr std::size_t kTicketIdMaxBytes = 64;
inline constexpr std::uint32_t kTicketsPerPage = 20;

// The trimmed identifier when it is 1 to 64 bytes of A-Z, a-z, 0-9, "_" and "-"; otherwise
// "Invalid ticket id".
Result<std::string> check_ticket_id(std::string_view ticket_id);

// Request bodies; their keys go out in byte order.
json update_status_request(const std::string& ticket_id);
json append_message_request(const std::string& ticket_id, std::string_view message);
struct NewTicket {
  std::string subject;        // trimmed
  std::string message;        // trimmed
  std::string contact_email;  // trimmed
  std::string language;       // as given
  std::string message_tail;   // the log tail, or ""
  std::string client_app;
  std::string client_version;
};
json create_ticket_request(const NewTicket& ticket);

// POSTs `body` to the service path; the reply's JSON value, or the service client's error.
boost::asio::awaitable<Result<json>> support_request(std::string path, json body);

// Command bodies.
boost::asio::awaitable<Result<json>> support_summary(AppHandle& app);
boost::asio::awaitable<Result<json>> support_tickets(AppHandle& app,
                                                     std::optional<std::uint32_t> page);
boost::asio::awaitable<Result<json>> support_ticket_detail(AppHandle& app, std::string ticket_id);
boost::asio::awaitable<Result<json>> support_reply(AppHandle& app, std::string ticket_id,
                                                   std::string message);
boost::asio::awaitable<Result<json>> support_close_ticket(AppHandle& app, std::string ticket_id);
boost::asio::awaitable<Result<json>> support_create_ticket(AppHandle& app, std::string subject,
                                                           std::string message,
                                                           std::string contact_email,
                                                           std::string language, bool attach_log);

}  // namespace zc
