#pragma once
// Named events to the page: back-end events, the page's own emits and the window's events
// all reach the page's deliver(event, payload) on the main thread, in the order emitted.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "base/json_read.h"

namespace zc::shell {

// The script that calls the page's deliver for one event; the payload goes as JSON.
std::string deliver_script(std::string_view event, const json& payload);

class EventBus {
 public:
  // The web view that hears the events; set on the main thread once it exists.
  void attach(WebKitWebView* view);
  // Callable from any thread; events before attach() or before the page set deliver are
  // dropped.
  void emit(std::string event, json payload);

 private:
  WebKitWebView* view_ = nullptr;  // touched on the main thread only
};

}  // namespace zc::shell
