#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnwick::local_gateway {
namespace {

// Both ends of a TCP connection on loopback, as the gateway sees its clients.
struct LoopbackPair {
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), size), 0);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    ::close(server);
  }
  int client = -1;
  int server = -1;
};

// Polls past the check's rate limit until it says gone, or gives up.
bool BecomesGone(const ClientGone& gone) {
  for (int i = 0; i < 100; ++i) {
    if (gone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  return false;
}

TEST(WatchForHangUpTest, AHangUpIsSeenAndPendingBytesAreLeftUnread) {
  LoopbackPair pair;
  const ClientGone gone = WatchForHangUp(pair.server);
  EXPECT_FALSE(gone());

  // A pipelined next request is not a hang-up, and stays to be read.
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(pair.client, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(gone());
  char buf[64] = {};
  EXPECT_EQ(::recv(pair.server, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT),
            static_cast<ssize_t>(next.size()));

  ::close(pair.client);
  pair.client = -1;
  EXPECT_TRUE(BecomesGone(gone));
  EXPECT_TRUE(gone());  // and stays so
}

}  // namespace
}  // namespace tarnwick::local_gateway
