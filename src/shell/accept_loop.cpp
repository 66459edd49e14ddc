#include "shell/accept_loop.h"

#include <utility>

#include "base/log.h"
#include "shell/gcallback.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::accept_loop";
// Connections taken per wake-up of the listener.
constexpr int kAcceptBatch = 32;
// How soon a listener that could not accept tries again.
constexpr guint kAcceptRetryMs = 200;

}  // namespace

AcceptLoop::AcceptLoop(GSocket* listener, GMainContext* context, std::string what, HasRoom has_room,
                       Take take)
    : listener_(listener),
      context_(context),
      what_(std::move(what)),
      has_room_(std::move(has_room)),
      take_(std::move(take)) {
  g_socket_set_blocking(listener_, FALSE);
  watch();
}

AcceptLoop::~AcceptLoop() {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
}

void AcceptLoop::attach(GSource* source) {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  source_ = source;
  g_source_attach(source_, context_);
}

void AcceptLoop::watch() {
  GSource* source = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(
      source, reinterpret_cast<GSourceFunc>(as_callback(+[](GSocket*, GIOCondition, gpointer data) {
        auto* self = static_cast<AcceptLoop*>(data);
        // A failed accept has put the timer in the listener's place.
        return self->accept_pending() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      })),
      this, nullptr);
  attach(source);
}

// Takes the connections waiting; false when the listener rests to try again later.
bool AcceptLoop::accept_pending() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(listener_, nullptr, &error);
    if (socket == nullptr) {
      bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED);
      if (!later) {
        back_off(error->message);
      }
      g_clear_error(&error);
      return later;
    }
    if (failing_) {
      failing_ = false;
      LOG_INFO("{} accepts connections again", what_);
    }
    if (!has_room_()) {
      if (!full_) {
        full_ = true;
        LOG_WARN("{} has as many connections as it takes: closing new ones", what_);
      }
      g_socket_close(socket, nullptr);
      g_object_unref(socket);
      continue;
    }
    full_ = false;
    take_(socket);
  }
  return true;
}

void AcceptLoop::back_off(const char* why) {
  if (!failing_) {
    failing_ = true;
    LOG_WARN("{} cannot accept connections: {}; trying again", what_, why);
  }
  GSource* retry = g_timeout_source_new(kAcceptRetryMs);
  g_source_set_callback(
      retry,
      [](gpointer data) {
        auto* self = static_cast<AcceptLoop*>(data);
        if (self->accept_pending()) {
          self->watch();
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  attach(retry);
}

}  // namespace zc::shell
