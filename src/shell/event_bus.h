#pragma once
// Named events to the page: back-end events, the page's own emits and the window's events
// all reach the page's deliver(event, payload) on the main thread, in the order emitted.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "base/json_read.h"

namespace zc::shell {

// A payload as the page receives it: JSON text, with invalid UTF-8 replaced.
std::string event_json_text(const json& payload);

// The script that calls the page's deliver for one event with its payload's JSON text.
std::string deliver_script(std::string_view event, std::string_view payload_json);

class EventBus {
 public:
  // The web view that hears the events; set on the main thread once it exists.
  void attach(WebKitWebView* view);
  // Callable from any thread; events before attach() or before the page set deliver are
  // dropped.
  void emit(std::string event, const json& payload);
  // The same with the payload already as event_json_text() gives it.
  void emit_text(std::string event, std::string payload_json);

 private:
  WebKitWebView* view_ = nullptr;  // touched on the main thread only
};

}  // namespace zc::shell
