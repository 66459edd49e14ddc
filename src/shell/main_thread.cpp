#include "shell/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace zc::shell {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: other threads may post until exit
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& work : batch) {
    work();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> work) {
  Queue& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(work));
    schedule = !q.scheduled;
    q.scheduled = true;
  }
  if (schedule) {
    // Always later, also when posted from the main thread itself.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

}  // namespace zc::shell
