// Helpers shared by the control tests: raw HTTP exchanges on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vorpel::core::http::testing {

// Sends `request` as it stands to 127.0.0.1:port and returns the answer: the
// head and as many body bytes as its Content-Length gives (or whatever came
// before the server closed the connection or 10 s passed).
// True once `answer` holds a whole head and the body its Content-Length names.
inline bool Complete(const std::string& answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const size_t length_at = answer.find("Content-Length: ");
  if (length_at == std::string::npos || length_at > head_end) return false;
  const size_t length = std::stoul(answer.substr(length_at + 16));
  return answer.size() >= head_end + 4 + length;
}

inline std::string RawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // Longer than the listener's own 10 s deadline for a whole request, which
  // is what ends a POST that never says how long its body is.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while (!Complete(answer) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
  }
  ::close(fd);
  return answer;
}

// The body of a raw answer (after the blank line), or "" without one.
inline std::string RawBody(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace vorpel::core::http::testing
