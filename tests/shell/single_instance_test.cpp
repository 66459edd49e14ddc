#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/descriptors_out.h"
#include "support/fresh_process.h"
#include "support/normal_user.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace zc::shell {
namespace {

// What a launch in the background ended with.
struct Launch {
  std::string error;  // empty when the guard was taken or the running instance was told
  std::unique_ptr<SingleInstance> guard;  // null when the running instance was told
};

bool ready(const std::future<Launch>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs the main loop of this thread until the launch has ended; false after 60 s.
bool serve_until_ready(const std::future<Launch>& launch) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready(launch)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether a launch's connection waits for the main loop of this thread; false after 60 s.
bool connection_waits() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!g_main_context_pending(nullptr)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Bounds far below the real ones, for the tests that wait for them to run out. The others
// keep the real ones, which a loaded machine may need, and end as soon as they are done.
constexpr InstanceBounds kShortBounds{.patience = std::chrono::seconds(2),
                                      .read = std::chrono::seconds(1)};

std::future<Launch> launch_in_background(const std::filesystem::path& dir, SecondLaunch self,
                                         InstanceBounds bounds = {}) {
  return std::async(std::launch::async, [dir, self, bounds] {
    auto acquired = SingleInstance::acquire(
        dir, self, [](const SecondLaunch&) {}, bounds);
    return acquired ? Launch{"", std::move(acquired).value()} : Launch{acquired.error(), nullptr};
  });
}

// A first instance in a fresh guard folder, and the launches it has heard.
struct FirstInstance {
  explicit FirstInstance(InstanceBounds bounds = {})
      : guard(SingleInstance::acquire(
            dir, {{"zephyr-cast"}, "/"},
            [this](const SecondLaunch& launch) { heard.push_back(launch); }, bounds)) {}

  test::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "guard";
  std::vector<SecondLaunch> heard;
  Result<std::unique_ptr<SingleInstance>> guard;
};

// The test thread is the first instance's main thread; while it does not run its main loop,
// that instance is busy (as during a long command).
TEST(single_instance, a_second_launch_waits_for_a_busy_first_instance) {
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  ASSERT_NE(*first.guard, nullptr);

  auto second = launch_in_background(first.dir, {{"zephyr-cast", "--again"}, "/work"});
  // Busy for many of the launch's checks, though for far less than it waits for the answer.
  auto busy_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!ready(second) && std::chrono::steady_clock::now() < busy_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ready(second)) << "the second launch gave up while the first was busy";

  ASSERT_TRUE(serve_until_ready(second));
  auto told = second.get();
  ASSERT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
  ASSERT_EQ(first.heard.size(), 1u);
  EXPECT_EQ(first.heard[0].args, (std::vector<std::string>{"zephyr-cast", "--again"}));
  EXPECT_EQ(first.heard[0].cwd, "/work");
}

TEST(single_instance, a_launch_becomes_the_instance_when_the_first_ends_without_answering) {
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  ASSERT_NE(*first.guard, nullptr);

  auto second = launch_in_background(first.dir, {{"zephyr-cast"}, "/"});
  ASSERT_TRUE(connection_waits()) << "the second launch did not reach the first instance";
  first.guard->reset();  // the first instance ends without running its main loop again
  ASSERT_TRUE(serve_until_ready(second));
  auto taken = second.get();
  ASSERT_EQ(taken.error, "");
  ASSERT_NE(taken.guard, nullptr);

  // A later launch now reaches the new instance.
  auto third = launch_in_background(first.dir, {{"zephyr-cast", "third"}, "/"});
  ASSERT_TRUE(serve_until_ready(third));
  auto told = third.get();
  ASSERT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
}

// A raw connection to the guard's socket in `dir`; -1 when none.
int connect_raw(const std::filesystem::path& dir) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs the main loop of this thread until the peer of `fd` has closed; what it answered.
std::string answer_while_serving(int fd) {
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) {
      continue;
    }
    char buffer[256];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// A user id that is not ours.
constexpr uid_t kOtherUser = 65534;

TEST(single_instance, the_guard_folder_must_be_private) {
  struct Case {
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {0755, getuid()}, {0750, getuid()}, {0701, getuid()}, {0700, kOtherUser},  // as root only
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " of " << std::dec << c.owner);
    if (c.owner != getuid() && geteuid() != 0) {
      skipped = true;
      continue;
    }
    test::TempDir tmp;
    auto dir = tmp.path() / "guard";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    auto guard = SingleInstance::acquire(dir, {{"zephyr-cast"}, "/"}, [](const SecondLaunch&) {});
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), dir.string() + " is not a private folder of this user");
  }
  if (skipped) {
    GTEST_SKIP() << "a folder of another user needs root";
  }
}

TEST(single_instance, a_launch_with_many_arguments_is_told_with_those_that_fit) {
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();

  SecondLaunch many{{"zephyr-cast"}, "/work"};
  for (int i = 0; i < 700; ++i) {
    many.args.push_back("/home/user/Videos/" + std::string(88, 'v') + std::to_string(1000 + i) +
                        ".mp4");
  }
  auto second = launch_in_background(first.dir, many);
  bool ended = serve_until_ready(second);
  first.guard->reset();  // lets a launch that still waits end
  ASSERT_TRUE(ended) << "the second launch did not end";
  auto told = second.get();
  ASSERT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
  const auto& heard = first.heard;
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].cwd, "/work");
  ASSERT_GT(heard[0].args.size(), 1u);
  ASSERT_LT(heard[0].args.size(), many.args.size());
  EXPECT_TRUE(std::equal(heard[0].args.begin(), heard[0].args.end(), many.args.begin()));
}

TEST(single_instance, every_refused_message_is_answered) {
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  struct Case {
    const char* what;
    std::string message;
    const char* answer;
  };
  const Case cases[] = {
      {"not JSON", "launch", "malformed launch message"},
      {"not an object", R"(["zephyr-cast"])", "malformed launch message"},
      {"over the bound", R"({"args":[")" + std::string(64 * 1024, 'a') + R"("],"cwd":"/"})",
       "launch message larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_raw(first.dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.message.data(), c.message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.message.size()));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(answer_while_serving(fd), c.answer);
    close(fd);
  }
  EXPECT_EQ(first.heard.size(), 0u);
}

// The guard's folder and lock file are the user's to write whatever the umask, also where an
// earlier run under a narrow umask left them unwritable, so that every later start takes the
// guard. Run as a normal user: root writes any file.
TEST(single_instance, the_guard_folder_and_lock_are_writable_whatever_the_umask) {
  struct Row {
    const char* name;
    mode_t umask;
    bool left_unwritable;  // the folder 0500 and the lock 0400 from an earlier run
  } rows[] = {{"umask 0277", 0277, false},
              {"umask 0777", 0777, false},
              {"left unwritable by an earlier run", 0022, true}};
  test::in_fresh_process([&] {
    test::TempDir tmp;
    if (geteuid() == 0) {
      ASSERT_EQ(chown(tmp.path().c_str(), test::kNormalUser, test::kNormalUser), 0);
    }
    test::AsNormalUser as_normal_user;
    ASSERT_NE(geteuid(), 0u);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto dir = tmp.path() / row.name;
      auto lock = dir / "instance.lock";
      if (row.left_unwritable) {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0400);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chmod(lock.c_str(), 0400), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
      }
      mode_t outer = umask(row.umask);
      for (const char* start : {"first start", "second start"}) {
        SCOPED_TRACE(start);
        auto guard =
            SingleInstance::acquire(dir, {{"zephyr-cast"}, "/"}, [](const SecondLaunch&) {});
        ASSERT_TRUE(guard.ok()) << guard.error();
        ASSERT_NE(*guard, nullptr);
        struct stat info {};
        ASSERT_EQ(stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(lock.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
      }
      umask(outer);
    }
  });
}

// Sends `message` to the guard in `dir` from a child process whose peer credentials name
// `user`, serving the main loop of this thread meanwhile; what the guard answered. As root,
// the child reaches the private folder whatever its user.
std::string answer_to_launch_as(uid_t user, const std::filesystem::path& dir,
                                const std::string& message) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) {
    return "no pipe";
  }
  std::string path = (dir / "instance.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe after a fork of a threaded process. The peer credentials name
    // the effective user; the file system user stays root.
    if (user != geteuid()) {
      syscall(SYS_setresuid, -1, user, -1);
      syscall(SYS_setfsuid, 0);
      if (geteuid() != user || syscall(SYS_setfsuid, -1) != 0) {  // -1 answers the current one
        _exit(1);
      }
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      _exit(2);
    }
    // A guard that refuses the peer may answer and close before the message is sent.
    (void)send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buffer[256];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      if (write(answer[1], buffer, static_cast<std::size_t>(got)) != got) {
        _exit(3);
      }
    }
    _exit(0);
  }
  close(answer[1]);
  std::string text = child < 0 ? "no child" : answer_while_serving(answer[0]);
  close(answer[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && status != 0) {
    text += " (the child failed with " + std::to_string(status) + ")";
  }
  return text;
}

// The peer of a launch connection must be this same user (as root, a client of another user
// can reach the private folder).
TEST(single_instance, a_launch_of_another_user_is_refused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a client of another user needs root";
  }
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  struct Case {
    uid_t user;
    const char* answer;
    std::size_t heard;
  } cases[] = {
      {getuid(), "ok", 1},
      {kOtherUser, "launch from another user", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(answer_to_launch_as(c.user, first.dir, R"({"args":["zephyr-cast"],"cwd":"/"})"),
              c.answer);
    EXPECT_EQ(first.heard.size(), c.heard);
  }
}

// A peer that sends one byte now and then, for at most `limit`.
class Dribbler {
 public:
  explicit Dribbler(const std::filesystem::path& dir,
                    std::chrono::seconds limit = std::chrono::seconds(60))
      : fd_(connect_raw(dir)) {
    thread_ = std::thread([this, limit] {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        send(fd_, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      outlasted_ = !stop_;
    });
  }
  ~Dribbler() {
    stop();
    close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Stops; whether it was still sending until then.
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    return !outlasted_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  bool outlasted_ = false;
  std::thread thread_;
};

TEST(single_instance, a_slow_peer_does_not_hold_the_main_loop) {
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  std::vector<std::unique_ptr<Dribbler>> slow;
  for (int i = 0; i < 5; ++i) {  // fewer than the socket's backlog
    slow.push_back(std::make_unique<Dribbler>(first.dir));
    ASSERT_TRUE(slow.back()->connected());
  }
  auto second = launch_in_background(first.dir, {{"zephyr-cast"}, "/"});
  bool ended = serve_until_ready(second);
  bool before_the_slow_peers = true;
  for (auto& peer : slow) {
    before_the_slow_peers = peer->stop() && before_the_slow_peers;
  }
  first.guard->reset();  // lets a launch that still waits end
  ASSERT_TRUE(ended) << "the second launch did not end";
  EXPECT_TRUE(before_the_slow_peers) << "the second launch waited for the slow peers";
  auto told = second.get();
  ASSERT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
  EXPECT_EQ(first.heard.size(), 1u);
}

// A launch that does not end within the read bound is cut off: long before a peer that goes
// on sending for eight times the bound stops.
TEST(single_instance, a_launch_is_read_within_its_bound) {
  FirstInstance first(kShortBounds);
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  Dribbler slow(first.dir, kShortBounds.read * 8);
  ASSERT_TRUE(slow.connected());
  EXPECT_EQ(answer_while_serving(slow.fd()), "launch message incomplete after 1 s");
  EXPECT_TRUE(slow.stop()) << "the launch was read for longer than its bound";
  EXPECT_EQ(first.heard.size(), 0u);
}

// Sends a whole launch message over a raw connection.
bool send_launch(int fd, std::string_view message) {
  bool sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(message.size());
  shutdown(fd, SHUT_WR);
  return sent;
}

// While no descriptor is left for the pending launch, the main loop rests between tries; the
// launch is taken once descriptors are free.
TEST(single_instance, a_launch_is_taken_once_descriptors_are_free) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks read memory through a pipe of their own, which cannot be
  // made while the process has no descriptor left.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  test::LogCapture log;
  int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (first.dir / "instance.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  test::DescriptorsOut descriptors;
  ASSERT_TRUE(descriptors.out());
  ASSERT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  bool tried = g_main_context_iteration(nullptr, FALSE);
  bool rested = false;
  for (int i = 0; i < 100 && !rested; ++i) {
    rested = !g_main_context_iteration(nullptr, FALSE);
  }
  descriptors.release();
  EXPECT_TRUE(tried) << "the pending launch woke nothing";
  EXPECT_TRUE(rested) << "the main loop ran without rest while it could not accept";

  ASSERT_TRUE(send_launch(waiting, R"({"args":["zephyr-cast","x.mp4"],"cwd":"/"})"));
  EXPECT_EQ(answer_while_serving(waiting), "ok");
  close(waiting);
  ASSERT_EQ(first.heard.size(), 1u);
  EXPECT_EQ(first.heard[0].args, (std::vector<std::string>{"zephyr-cast", "x.mp4"}));
  EXPECT_NE(log.text().find("Launch socket cannot accept connections"), std::string::npos)
      << log.text();
}

// Launches over the readers' cap are closed unanswered, and such a launch tries again until a
// reader is free.
TEST(single_instance, launches_over_the_readers_cap_wait_for_a_free_reader) {
  constexpr InstanceBounds kTwoReaders{.read = std::chrono::seconds(30), .readers = 2};
  FirstInstance first(kTwoReaders);
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  int held[] = {connect_raw(first.dir), connect_raw(first.dir)};
  int over = connect_raw(first.dir);
  ASSERT_GE(held[0], 0);
  ASSERT_GE(held[1], 0);
  ASSERT_GE(over, 0);
  EXPECT_EQ(answer_while_serving(over), "") << "a launch over the cap was read";
  close(over);

  auto second = launch_in_background(first.dir, {{"zephyr-cast", "--again"}, "/"});
  ASSERT_TRUE(send_launch(held[0], "not a launch"));
  EXPECT_EQ(answer_while_serving(held[0]), "malformed launch message");
  ASSERT_TRUE(serve_until_ready(second));
  auto told = second.get();
  EXPECT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
  ASSERT_EQ(first.heard.size(), 1u);
  EXPECT_EQ(first.heard[0].args, (std::vector<std::string>{"zephyr-cast", "--again"}));
  for (int fd : held) {
    close(fd);
  }
}

TEST(single_instance, a_launch_gives_up_when_the_running_instance_does_not_answer) {
  constexpr const char* kEnding =
      "The running instance is still ending after 2 s; start the program again once it has "
      "ended";
  enum class First { socket_removed, ending, busy };
  struct Row {
    const char* name;
    First first;
    const char* error;
  } rows[] = {
      {"the socket is missing", First::socket_removed, kEnding},
      {"the instance ends and keeps its lock", First::ending, kEnding},
      {"the instance is busy", First::busy, "The running instance did not answer within 2 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FirstInstance first;
    ASSERT_TRUE(first.guard.ok()) << first.guard.error();
    if (row.first == First::socket_removed) {
      ASSERT_EQ(unlink((first.dir / "instance.sock").c_str()), 0);
    } else if (row.first == First::ending) {
      (*first.guard)->stop_accepting();
    }
    auto second = launch_in_background(first.dir, {{"zephyr-cast"}, "/"}, kShortBounds);
    // The first instance never runs its main loop here.
    bool ended = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    first.guard->reset();  // lets a launch that still waits end
    ASSERT_TRUE(ended) << "the second launch did not give up";
    auto gave_up = second.get();
    EXPECT_EQ(gave_up.error, row.error);
    EXPECT_EQ(gave_up.guard, nullptr);
  }
}

// From the end's beginning an instance takes no launch, also none it was reading, though its
// main loop runs on: a later launch waits for the lock and then runs in its place.
TEST(single_instance, an_ending_instance_takes_no_launch_and_a_later_one_runs_once_it_has_ended) {
  FirstInstance first;
  ASSERT_TRUE(first.guard.ok()) << first.guard.error();
  int reading = connect_raw(first.dir);
  ASSERT_GE(reading, 0);
  const std::string message = R"({"args":["zephyr-cast","read"],"cwd":"/"})";
  ASSERT_EQ(send(reading, message.data(), message.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(message.size()));
  ASSERT_TRUE(connection_waits());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  (*first.guard)->stop_accepting();
  EXPECT_EQ(answer_while_serving(reading), "") << "a launch read before the end was answered";
  close(reading);
  EXPECT_EQ(connect_raw(first.dir), -1) << "the ending instance still listens";

  auto second = launch_in_background(first.dir, {{"zephyr-cast", "--again"}, "/"});
  // Many of the launch's tries while the first instance's loop runs.
  auto ending_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!ready(second) && std::chrono::steady_clock::now() < ending_until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool waited = !ready(second);
  first.guard->reset();
  ASSERT_TRUE(serve_until_ready(second));
  auto taken = second.get();
  EXPECT_TRUE(waited) << "the launch did not wait for the ending instance's lock";
  ASSERT_EQ(taken.error, "");
  EXPECT_NE(taken.guard, nullptr) << "the ending instance was told about the launch";
  EXPECT_TRUE(first.heard.empty());
}

}  // namespace
}  // namespace zc::shell

namespace zc::shell {
namespace {

// A runtime folder whose socket path would pass the system's bound gives a short private
// folder of its own instead, in which a first instance and a later launch meet.
TEST(single_instance, a_long_runtime_folder_falls_back_to_a_short_private_one) {
  test::TempDir tmp;
  auto runtime = tmp.path() / std::string(110, 'r');
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const std::string identifier = "zc.test." + std::to_string(getpid());
  EXPECT_EQ(instance_dir(identifier, tmp.path()), tmp.path() / identifier);

  auto dir = instance_dir(identifier, runtime);
  EXPECT_EQ(instance_dir(identifier, runtime), dir);
  EXPECT_NE(instance_dir(identifier, runtime / "other"), dir);
  EXPECT_LT((dir / "instance.sock").native().size(), sizeof(sockaddr_un::sun_path));
  std::vector<SecondLaunch> heard;
  auto first = SingleInstance::acquire(
      dir, {{"zephyr-cast"}, "/"}, [&](const SecondLaunch& launch) { heard.push_back(launch); });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(*first, nullptr);
  struct stat info {};
  ASSERT_EQ(lstat(dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, getuid());

  auto second = launch_in_background(dir, {{"zephyr-cast", "--again"}, "/work"});
  ASSERT_TRUE(serve_until_ready(second));
  auto told = second.get();
  EXPECT_EQ(told.error, "");
  EXPECT_EQ(told.guard, nullptr);
  EXPECT_EQ(heard.size(), 1u);
  first->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zc::shell
