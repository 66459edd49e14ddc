#include "shell/event_bus.h"

#include <fmt/format.h>

#include "shell/main_thread.h"

namespace zc::shell {

std::string event_json_text(const json& payload) {
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The payload goes in as a text that JSON.parse reads: as a script literal, a key such as
// "__proto__" would set the object's prototype instead of being data.
std::string deliver_script(std::string_view event, std::string_view payload_json) {
  return fmt::format(
      "(function(s){{if(s&&typeof s.deliver==='function'){{s.deliver({},JSON.parse({}));}}}})"
      "(window.__ZC_SHELL__);",
      event_json_text(json(std::string(event))), event_json_text(json(std::string(payload_json))));
}

void EventBus::attach(WebKitWebView* view) {
  view_ = view;
}

void EventBus::emit(std::string event, const json& payload) {
  emit_text(std::move(event), event_json_text(payload));
}

void EventBus::emit_text(std::string event, std::string payload_json) {
  post_to_main([this, event = std::move(event), payload_json = std::move(payload_json)] {
    if (view_ == nullptr) {
      return;
    }
    std::string script = deliver_script(event, payload_json);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace zc::shell
