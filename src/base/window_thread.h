#pragma once
// The window's thread runs the event loop: a call on a folder that the page or the user names
// may wait in the kernel without end, and never runs there. Builds with ZC_WINDOW_THREAD_CHECK
// (every build but Release) end the program when one does, so that a test sees it.

#include <string_view>

namespace zc {

// Marks the calling thread as the window's; called once, by the shell, on its main thread.
void mark_window_thread();
bool on_window_thread();

// Called by each file call on a page- or user-given path, naming the call: with the check built
// in, logs the call and aborts when it runs on the window's thread.
void expect_off_window_thread(std::string_view call);

}  // namespace zc
