#include "shell/event_bus.h"

#include <fmt/format.h>

#include "shell/main_thread.h"

namespace zc::shell {

std::string deliver_script(std::string_view event, const json& payload) {
  auto as_js = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  return fmt::format(
      "(function(s){{if(s&&typeof s.deliver==='function'){{s.deliver({},{});}}}})"
      "(window.__ZC_SHELL__);",
      as_js(json(std::string(event))), as_js(payload));
}

void EventBus::attach(WebKitWebView* view) {
  view_ = view;
}

void EventBus::emit(std::string event, json payload) {
  post_to_main([this, event = std::move(event), payload = std::move(payload)] {
    if (view_ == nullptr) {
      return;
    }
    std::string script = deliver_script(event, payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace zc::shell
