#include "shell/bridge.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/json_text.h"
#include "platform/app_dirs.h"
#include "shell/application.h"
#include "shell/asset_scheme.h"
#include "shell/call_lane.h"
#include "shell/main_thread.h"
#include "shell/page_services.h"
#include "shell/secret_token.h"
#include "shell/shell_window.h"

namespace zc::shell {
namespace {

constexpr const char* kHandlerName = "zcBridge";
// Larger messages are refused before they are read.
constexpr std::size_t kMaxMessageBytes = 16 << 20;

// Every message begins with the window's token, which only this script of the main frame
// holds: the message handler is reachable from every frame, the token is not. A message of
// more characters than the bound's bytes is refused before it is sent. A document that the
// frame no longer shows sends nothing and hears no answer: its work would go on beside the
// document that replaced it.
constexpr std::string_view kTransport = R"js((function () {
  if (window.top !== window || location.protocol !== "zc:") return;
  const channel = window.webkit.messageHandlers.zcBridge;
  const post = channel.postMessage.bind(channel);
  const token = BRIDGE_TOKEN;
  let shown = true;
  window.addEventListener("pagehide", () => { shown = false; });
  window.addEventListener("pageshow", () => { shown = true; });
  const never = new Promise(() => {});
  const shell = {
    deliver: undefined,
    invoke(cmd, args) {
      if (!shown) return never;
      const message =
        token + JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      if (message.length > MAX_MESSAGE_BYTES) return Promise.reject(TOO_LARGE);
      // Every answer arrives as the reply's error message, an envelope of ours; any other
      // rejection is passed on as it came. WebKit resolves a reply dropped unanswered.
      return post(message).then(
        () => (shown ? Promise.resolve() : never),
        (error) => (shown ? Promise.reject(error) : never),
      ).then(
        () => {
          throw "Command " + String(cmd) + " was not answered";
        },
        (error) => {
          let answer;
          try {
            answer = JSON.parse(error.message);
          } catch {
            throw error;
          }
          if (answer.ok) return answer.value;
          throw answer.value;
        },
      );
    },
  };
  Object.defineProperty(shell, "osType", { value: OS_TYPE, enumerable: true });
  Object.defineProperty(shell, "assetBase", { value: ASSET_BASE, enumerable: true });
  Object.defineProperty(shell, "invoke", { writable: false, configurable: false });
  Object.defineProperty(window, "__ZC_SHELL__", { value: shell, enumerable: true });
})();)js";

std::string replace_all(std::string text, std::string_view what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string too_large_text() {
  return fmt::format("Command message larger than {} MiB", kMaxMessageBytes >> 20);
}

struct BridgeTarget {
  BridgeTarget(Shell& shell, ShellWindow& window, std::string token)
      : shell(shell), window(window), token(std::move(token)) {}
  ~BridgeTarget() { lane->close(); }

  Shell& shell;
  ShellWindow& window;
  const std::string token;
  std::shared_ptr<CallLane> lane = std::make_shared<CallLane>();
};

// The page's pending call: answered once, from any thread; the reply itself goes out on the
// main thread. It holds no JavaScript context: an answer made in a message's context after
// WebKit has let that context go spans two engines, and releasing it destroys an engine
// outside WebKit's hands. So every answer travels as the reply's error message, a plain text.
Responder make_responder(WebKitScriptMessageReply* reply) {
  // The last reference may drop on any thread; WebKit objects are released on the main thread.
  auto owner = std::shared_ptr<WebKitScriptMessageReply>(
      webkit_script_message_reply_ref(reply), [](WebKitScriptMessageReply* held) {
        post_to_main([held] { webkit_script_message_reply_unref(held); });
      });
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [owner, used](bool ok, json value) {
    if (used->exchange(true)) {
      return;
    }
    std::string envelope = reply_envelope(ok, value);
    post_to_main([owner, envelope = std::move(envelope)] {
      webkit_script_message_reply_return_error_message(owner.get(), envelope.c_str());
    });
  };
}

// The call in a message's text: its token checked, then parsed. Runs on any thread.
Result<json> read_call(std::string text, const std::string& token) {
  if (!same_token(std::string_view(text).substr(0, token.size()), token)) {
    return error_text("Command message not allowed from this frame");
  }
  // The page's texts are UTF-16: an unpaired surrogate in any of them reads as U+FFFD.
  replace_lone_surrogate_escapes(text);
  auto parsed =
      parse_json_document(std::string_view(text).substr(token.size()), DuplicateKeys::last_wins);
  if (!parsed) {
    return error_text("Malformed command message: " + parsed.error());
  }
  json call = std::move(parsed).value();
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return error_text("Malformed command message");
  }
  return call;
}

void route_call(BridgeTarget& target, const Caller& caller, json call, Responder respond) {
  std::string cmd = call["cmd"].get<std::string>();
  // The arguments are moved on, never copied: a page's may be megabytes.
  std::optional<json> args = call.contains("args") ? std::optional<json>(std::move(call["args"]))
                                                   : std::optional<json>(json::object());
  if (!caller.local_origin) {
    respond(false, json(fmt::format("{} not allowed", cmd)));
    return;
  }
  if (is_service_call(cmd)) {
    call_page_service(target.shell, target.window, caller,
                      CommandCall{cmd, std::move(args), respond});
    return;
  }
  if (!target.shell.handle_command(CommandCall{cmd, std::move(args), respond})) {
    respond(false, json(fmt::format("Command {} not found", cmd)));
  }
}

void on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  Responder respond = make_responder(reply);
  auto read = message_text(message);
  if (!read) {
    respond(false, json(read.error()));
    return;
  }
  // The origin of the page that sent it, as it is now.
  const char* uri = webkit_web_view_get_uri(target->window.view());
  Caller caller{target->window.label(), uri != nullptr && is_page_url(uri)};
  std::size_t bytes = read->size();
  target->lane->add(
      bytes,
      [text = std::move(*read), token = target->token]() mutable {
        return read_call(std::move(text), token);
      },
      [target, caller = std::move(caller), respond](Result<json> call) {
        if (!call) {
          respond(false, json(call.error()));
          return;
        }
        route_call(*target, caller, std::move(call).value(), respond);
      });
}

}  // namespace

Result<std::string> message_text(JSCValue* message) {
  if (!jsc_value_is_string(message)) {
    return std::string();
  }
  // Measured in the engine first: every UTF-16 unit is at least one byte of the text.
  JSCValue* length_of =
      jsc_context_evaluate(jsc_value_get_context(message), "(text) => text.length", -1);
  JSCValue* length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, message, G_TYPE_NONE);
  double units = jsc_value_to_double(length);
  g_object_unref(length);
  g_object_unref(length_of);
  if (units > static_cast<double>(kMaxMessageBytes)) {
    return error_text(too_large_text());
  }
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw;
  g_free(raw);
  if (text.size() > kMaxMessageBytes) {
    return error_text(too_large_text());
  }
  return text;
}

std::string transport_script(std::string_view os_type, std::string_view asset_base,
                             std::string_view token) {
  std::string script(kTransport);
  script = replace_all(std::move(script), "BRIDGE_TOKEN", json(std::string(token)).dump());
  script = replace_all(std::move(script), "MAX_MESSAGE_BYTES", std::to_string(kMaxMessageBytes));
  script = replace_all(std::move(script), "TOO_LARGE", json(too_large_text()).dump());
  script = replace_all(std::move(script), "OS_TYPE", json(std::string(os_type)).dump());
  script = replace_all(std::move(script), "ASSET_BASE", json(std::string(asset_base)).dump());
  return script;
}

// Written around the value's text: an envelope object would hold a whole copy of the value.
std::string reply_envelope(bool ok, const json& value) {
  return fmt::format(R"({{"ok":{},"value":{}}})", ok,
                     value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void install_bridge(WebKitUserContentManager* content, Shell& shell, ShellWindow& window,
                    const std::string& asset_base) {
  auto* target = new BridgeTarget(shell, window, random_token());
  std::string script = transport_script(platform::kPlatformName, asset_base, target->token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect_data(
      content, "script-message-with-reply-received::zcBridge", G_CALLBACK(on_message), target,
      [](gpointer t, GClosure*) { delete static_cast<BridgeTarget*>(t); }, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
}

}  // namespace zc::shell
