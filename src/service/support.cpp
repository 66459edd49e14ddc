/*
 * Turns the support commands into requests to the web service and hands back the reply's JSON or
 * an error text. Commands that take a ticket id or a message check and trim it first, so bad input
 * ends before a request is sent. They then build a path and a JSON body and go through
 * support_request; the summary calls call_api itself because it is a GET. reply_or_error folds the
 * two outcomes of call_api into the Result that the commands return.
 */
#include "service/support.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8_text.h"
#include "local/log_tail.h"
#include "platform/app_dirs.h"
#include "service/request_util.h"

namespace zc {
namespace {

Result<json> reply_or_error(ApiResult reply) {
  if (auto* error = std::get_if<ApiError>(&reply)) {
    return error_text(api_error_to_string(*error));
  }
  return std::get<json>(std::move(reply));
}

bool ticket_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

Result<std::string> check_ticket_id(std::string_view ticket_id) {
  // Trimming comes before the length check, so surrounding blanks do not count towards the 64
  // bytes. The allowed bytes need no escaping in a URL, which lets support_ticket_detail append
  // the id to its query string as it is.
  std::string_view id = trim_unicode_space(ticket_id);
  if (id.empty() || id.size() > kTicketIdMaxBytes ||
      !std::all_of(id.begin(), id.end(), ticket_id_byte)) {
    return error_text("Invalid ticket id");
  }
  return std::string(id);
}

json update_status_request(const std::string& ticket_id) {
  return json{{"status", "closed"}, {"ticketId", ticket_id}};
}

json append_message_request(const std::string& ticket_id, std::string_view message) {
  return json{{"message", message}, {"ticketId", ticket_id}};
}

json create_ticket_request(const NewTicket& ticket) {
  // The category is the same for every ticket, and messageTail is present even when no log is
  // attached, then as "".
  return json{{"category", "other"},
              {"clientApp", ticket.client_app},
              {"clientVersion", ticket.client_version},
              {"contactEmail", ticket.contact_email},
              {"language", ticket.language},
              {"message", ticket.message},
              {"messageTail", ticket.message_tail},
              {"os", platform::kPlatformName},
              {"subject", ticket.subject}};
}

boost::asio::awaitable<Result<json>> support_request(std::string path, json body) {
  co_return reply_or_error(co_await call_api("POST", std::move(path), std::move(body)));
}

boost::asio::awaitable<Result<json>> support_summary(AppHandle&) {
  co_return reply_or_error(co_await call_api("GET", "/private/support/summary", json()));
}

boost::asio::awaitable<Result<json>> support_tickets(AppHandle&,
                                                     std::optional<std::uint32_t> page) {
  // Pages count from 1, so a missing page and page 0 both ask for the first one; page 3 gives
  // "page=3&limit=20".
  std::uint32_t number = page.value_or(1) == 0 ? 1 : page.value_or(1);
  co_return co_await support_request(
      fmt::format("/private/support/tickets?page={}&limit={}", number, kTicketsPerPage),
      json::object());
}

boost::asio::awaitable<Result<json>> support_ticket_detail(AppHandle&, std::string ticket_id) {
  auto id = check_ticket_id(ticket_id);
  if (!id) {
    co_return std::move(id).take_error();
  }
  co_return co_await support_request("/private/support/detail?ticketId=" + *id, json::object());
}

boost::asio::awaitable<Result<json>> support_reply(AppHandle&, std::string ticket_id,
                                                   std::string message) {
  auto id = check_ticket_id(ticket_id);
  if (!id) {
    co_return std::move(id).take_error();
  }
  // The view points into `message`, which lives in the coroutine frame as a by-value parameter.
  // append_message_request copies it into the body before the request starts.
  std::string_view text = trim_unicode_space(message);
  if (text.empty()) {
    co_return error_text("Message is required");
  }
  co_return co_await support_request("/private/support/append-message",
                                     append_message_request(*id, text));
}

boost::asio::awaitable<Result<json>> support_close_ticket(AppHandle&, std::string ticket_id) {
  auto id = check_ticket_id(ticket_id);
  if (!id) {
    co_return std::move(id).take_error();
  }
  co_return co_await support_request("/private/support/update-status", update_status_request(*id));
}

boost::asio::awaitable<Result<json>> support_create_ticket(AppHandle& app, std::string subject,
                                                           std::string message,
                                                           std::string contact_email,
                                                           std::string language, bool attach_log) {
  NewTicket ticket;
  ticket.subject = trim_unicode_space(subject);
  ticket.message = trim_unicode_space(message);
  // Tested after trimming, so a subject of blanks alone is refused, and before the log is read.
  // The contact address is trimmed but not tested, so it may be empty.
  if (ticket.subject.empty() || ticket.message.empty()) {
    co_return error_text("Subject and message are required");
  }
  if (attach_log) {
    // A log tail that cannot be had does not stop the ticket; it goes out with an empty tail.
    ticket.message_tail = read_latest_log_tail().value_or("");
  }
  ticket.client_version = app.version();
  ticket.client_app = app_name();
  ticket.contact_email = trim_unicode_space(contact_email);
  ticket.language = std::move(language);
  co_return co_await support_request("/private/support/create-ticket",
                                     create_ticket_request(ticket));
}

}  // namespace zc
