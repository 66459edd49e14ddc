#pragma once
// The window "main": built from its configuration entry by the setup hook, hidden until the
// page shows it, with a watchdog that shows it when the page has not within 20 seconds.

#include <chrono>
#include <string>

#include "base/result.h"
#include "shell/application.h"

namespace zc::shell {

inline constexpr std::chrono::seconds kWatchdogDelay{20};

// Builds the window "main" from the configuration ("window not found" without such an
// entry), switches the browser's own keys off and starts the watchdog.
Status create_main_window(ShellHandle& app);

// The watchdog's warning, e.g. "Frontend did not show the main window within 20s; showing it".
std::string watchdog_warning(std::chrono::seconds delay);

// The body of the watchdog thread: sleeps, then asks the window on the event loop whether it
// is visible and shows it with the warning when it is not; it checks once.
void main_window_watchdog(Shell& shell, std::string label);

}  // namespace zc::shell
