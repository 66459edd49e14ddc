#include "base/folder_call.h"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/async_runtime.h"
#include "base/log.h"

namespace zc {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::folder_call";

using Clock = std::chrono::steady_clock;

struct Watch : std::enable_shared_from_this<Watch> {
  Watch(std::filesystem::path f, std::chrono::milliseconds b, std::function<void(ErrorText)> o)
      : folder(std::move(f)),
        bound(b),
        on_bound(std::move(o)),
        strand(boost::asio::make_strand(runtime::io())),
        timer(strand) {}

  bool claim() { return !answered.exchange(true); }

  // Waits until the current step has waited the bound.
  void arm() {
    timer.expires_at(steps.last_step() + bound);
    timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (error || self->answered.load()) {
        return;
      }
      if (Clock::now() - self->steps.last_step() < self->bound) {
        self->arm();  // a step went through meanwhile
        return;
      }
      if (self->claim()) {
        LOG_WARN("A call on the folder {} waited {} ms in one step: answered without it",
                 self->folder.string(), self->bound.count());
        self->on_bound(error_text(folder_not_answering(self->folder)));
      }
    });
  }

  // From the work's thread, once it has answered.
  void disarm() {
    boost::asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
  }

  FolderSteps steps;
  std::atomic<bool> answered{false};
  std::filesystem::path folder;
  std::chrono::milliseconds bound;
  std::function<void(ErrorText)> on_bound;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer timer;
};

}  // namespace

std::string folder_not_answering(const std::filesystem::path& folder) {
  return "The folder " + folder.string() + " does not answer";
}

std::filesystem::path folder_of_entry(const std::filesystem::path& path) {
  std::filesystem::path entry = path.has_filename() ? path : path.parent_path();
  std::filesystem::path parent = entry.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

FolderSteps::FolderSteps() : last_(Clock::now().time_since_epoch().count()) {}

void FolderSteps::step() {
  last_.store(Clock::now().time_since_epoch().count());
}

Clock::time_point FolderSteps::last_step() const {
  return Clock::time_point(Clock::duration(last_.load()));
}

namespace folder_call_detail {

void run(std::filesystem::path folder, std::chrono::milliseconds bound,
         std::function<void(FolderSteps&, const std::function<bool()>& claim)> work,
         std::function<void(ErrorText)> on_bound) {
  auto watch = std::make_shared<Watch>(std::move(folder), bound, std::move(on_bound));
  boost::asio::post(watch->strand, [watch] { watch->arm(); });
  std::thread([watch, work = std::move(work)] {
    bool late = true;
    work(watch->steps, [&] {
      late = !watch->claim();
      return !late;
    });
    if (late) {
      LOG_INFO("A late answer of a call on the folder {} was dropped", watch->folder.string());
    } else {
      watch->disarm();
    }
  }).detach();
}

}  // namespace folder_call_detail
}  // namespace zc
