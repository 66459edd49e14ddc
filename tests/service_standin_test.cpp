#include "service_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zc {
namespace {

// A plain TCP connection to the loopback port; -1 when it is refused.
int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(service_standin, stop_closes_the_listener_and_open_connections) {
  test::TempDir dir;
  standin::Options options;
  options.dir = dir.path();
  standin::ServiceStandin standin(options);
  unsigned short port = standin.port();
  int client = connect_to(port);
  ASSERT_GE(client, 0);

  standin.stop();

  // The connection ends (a close or a reset) instead of waiting for a handshake forever.
  pollfd ready{client, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the connection is still open";
  char byte = 0;
  ssize_t n = ::read(client, &byte, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
  ::close(client);
  EXPECT_EQ(connect_to(port), -1);
}

}  // namespace
}  // namespace zc
