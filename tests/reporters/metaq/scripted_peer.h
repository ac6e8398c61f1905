// A loopback TCP peer that sends scripted bytes to a Connection under test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "reporters/metaq/connection.h"

namespace vorpel::reporters::metaq::testing {

// Holds both ends of one TCP connection: conn() shares the dialed end, while Send and Receive
// block on the accepted one. The constructor does all the setup, so a test can script bytes at
// once. Close ends the accepted side early; otherwise the destructor does.
class ScriptedPeer {
 public:
  // Listens, dials itself with Connection::Dial and accepts the connection.
  ScriptedPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free one, read back below.
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The listen backlog completes the handshake, so dialing can precede accept4 on one thread.
    auto dialed = Connection::Dial("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(5));
    EXPECT_TRUE(dialed.ok()) << dialed.message();
    if (dialed.ok()) conn_ = *dialed;
    peer_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~ScriptedPeer() {
    if (peer_fd_ >= 0) ::close(peer_fd_);
    ::close(listen_fd_);
  }

  std::shared_ptr<Connection> conn() const { return conn_; }
  uint16_t port() const { return port_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // May take only part of the bytes; MSG_NOSIGNAL turns SIGPIPE into a failed assertion.
      ssize_t n = ::send(peer_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything the connection under test wrote, up to `count` bytes.
  std::string Receive(size_t count) {
    std::string got;
    char buf[4096];
    while (got.size() < count) {
      // Bytes past `count` stay in the socket: for 5000, a full 4096 read leaves 904 to request.
      ssize_t n = ::recv(peer_fd_, buf, std::min(sizeof buf, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void Close() {
    ::close(peer_fd_);
    // Keeps the destructor from closing a reused descriptor number.
    peer_fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int peer_fd_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<Connection> conn_;
};

}  // namespace vorpel::reporters::metaq::testing
