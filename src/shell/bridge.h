#pragma once
// The command bridge between the page and the shell: a transport object injected into the
// main frame of our own page (window.__ZC_SHELL__), whose invoke() posts one message per
// call and resolves or rejects with the answer. Program commands go to the command handler,
// "shell:<service>.<operation>" calls to the page services.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "base/json_read.h"
#include "base/result.h"

namespace zc::shell {

class Shell;
class ShellWindow;

// The transport script for a page, with its fixed values and the token that its messages
// begin with.
std::string transport_script(std::string_view os_type, std::string_view asset_base,
                             std::string_view token);

// The answer envelope that the transport turns into a resolved or rejected promise.
std::string reply_envelope(bool ok, const json& value);

// The text of a posted message (empty when it is no string), or the refusal of a message
// longer than the bound.
Result<std::string> message_text(JSCValue* message);

void install_bridge(WebKitUserContentManager* content, Shell& shell, ShellWindow& window,
                    const std::string& asset_base);

}  // namespace zc::shell
