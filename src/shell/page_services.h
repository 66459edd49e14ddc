#pragma once
// The shell's own services for the page, called as "shell:<service>.<operation>". Each call is
// checked against the capability grants first; an ungranted call is refused with
// "{cmd} not allowed" and nothing runs.

#include <string_view>

#include "dispatcher.h"
#include "shell/capabilities.h"

namespace zc::shell {

class Shell;
class ShellWindow;

inline constexpr std::string_view kServicePrefix = "shell:";

bool is_service_call(std::string_view cmd);

// The grant that a service call needs: its operation, e.g. "shell:fs.read_dir" ->
// "fs.read_dir"; the application-data folder is the path service's "resolve_directory".
std::string grant_for(std::string_view cmd);

// Answers the call through its responder: refused, not found, an argument error, or the
// service's answer.
void call_page_service(Shell& shell, ShellWindow& window, const Caller& caller, CommandCall call);

}  // namespace zc::shell
