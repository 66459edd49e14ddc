#pragma once
// Running work on the GTK main thread, in the order it was posted.

#include <functional>

namespace zc::shell {

// Queues `work` for the main thread's event loop; callable from any thread. Work posted
// from any threads runs one item at a time, first in, first out.
void post_to_main(std::function<void()> work);

}  // namespace zc::shell
