#pragma once
// Takes the connections of a listening socket as they come, on one main context: at most a
// batch per wake-up, so that a flood does not hold the loop. When an accept fails for another
// reason than an empty queue (descriptors out, say), the queued connection would make the
// listener's source fire without end: the listener rests a while and tries again. A connection
// that comes while its taker has no room is closed at once.

#include <gio/gio.h>

#include <functional>
#include <string>

namespace zc::shell {

class AcceptLoop {
 public:
  // Called with each accepted socket, which it then owns.
  using Take = std::function<void(GSocket*)>;
  // Whether the taker has room for one more connection.
  using HasRoom = std::function<bool()>;

  // `listener` is listening (its accepts are made non-blocking); `what` names it in the log
  // ("Media server").
  // Runs, and is destroyed, on the thread that runs `context`.
  AcceptLoop(GSocket* listener, GMainContext* context, std::string what, HasRoom has_room,
             Take take);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

 private:
  void watch();
  bool accept_pending();
  void back_off(const char* why);
  void attach(GSource* source);

  GSocket* listener_;
  GMainContext* context_;
  std::string what_;
  HasRoom has_room_;
  Take take_;
  GSource* source_ = nullptr;  // the listener's, or the timer's while resting
  bool failing_ = false;
  bool full_ = false;  // logged once until a connection is taken again
};

}  // namespace zc::shell
