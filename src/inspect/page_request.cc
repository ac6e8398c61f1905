// The reading of "/debug/pipelines" over plain HTTP/1.0 on a non-blocking
// socket. Whoever holds the port is not trusted: the answer's head and body
// are bounded, and so is the time the whole exchange may take.
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "inspect/inspect.h"

namespace vorpel::inspect {
namespace {

// Far above the few short lines an agent answers with.
constexpr size_t kMaxHeadBytes = 64 << 10;
// One recv call takes at most this much; it is a buffer size and sets no limit on the answer.
constexpr size_t kReceiveBytes = 64 << 10;
constexpr std::string_view kPath = "/debug/pipelines";

// Header names are compared without regard to case. The casts matter because std::tolower is
// undefined for a negative char, and the bytes come from the network.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A value of nothing but blanks becomes empty, which ReadHead then refuses as a Content-Length.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "HTTP/1.x NNN ..." gives NNN; -1 for anything else.
int StatusCodeOf(std::string_view line) {
  // The size test comes first, so that the fixed positions below exist: "HTTP/1.0 200" is exactly
  // 12 characters. A 13th must be a space, so "HTTP/1.1 2000" is not read as status 200.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !std::isdigit(line[7]) ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
    return -1;
  int code = 0;
  const auto [end, error] = std::from_chars(line.data() + 9, line.data() + 12, code);
  // The end pointer is compared because from_chars stops at the first non-digit: "20x" would
  // otherwise pass as 20.
  return error == std::errc() && end == line.data() + 12 ? code : -1;
}

std::string TooLarge() {
  return fmt::format("the answer is larger than {} bytes, the most taken", kMaxPageBytes);
}

}  // namespace

// The deadline is fixed before the name lookup, so the time the blocking getaddrinfo call takes
// counts against it. The object may already be done when construction ends, if the lookup or all
// the connects fail at once.
PageRequest::PageRequest(const AgentAddress& agent, engine::Clock& clock)
    : agent_(agent), clock_(clock), deadline_(clock.Now() + kFetchTimeout) {
  const std::string url = agent_.Url();
  // HTTP/1.0: the answer has no chunks to undo, and ends with the connection.
  request_ = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nAccept: application/json\r\n\r\n", kPath,
                         url.substr(url.find("//") + 2));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int error =
      ::getaddrinfo(agent_.host.c_str(), std::to_string(agent_.port).c_str(), &hints, &found);
  if (error != 0) {
    End(Status::Error(fmt::format("no agent answers at {}: the host cannot be found ({})", url,
                                  ::gai_strerror(error))));
    return;
  }
  // The addresses are copied out because the list is freed here, while later ones may be tried
  // long after, from FinishConnecting.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    addresses_.emplace_back(address, a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  ConnectNext();
}

PageRequest::~PageRequest() {
  if (fd_ >= 0) ::close(fd_);
}

// poll() ignores an entry whose descriptor is -1, so a finished request can stay in the caller's
// set. POLLOUT serves two steps: it reports the end of a pending connect and the room to send.
pollfd PageRequest::Poll() const {
  const short events = step_ == Step::kReading ? POLLIN : POLLOUT;
  return {step_ == Step::kDone ? -1 : fd_, events, 0};
}

// Rounding up turns 0.4 ms into 1, so a caller does not spin on zero waits just before the
// deadline. The floor at 0 matters because poll() takes a negative timeout as no limit.
std::chrono::milliseconds PageRequest::TimeLeft() const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_.Now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The deadline is tested before any work, so bytes that arrive too late are not read. The steps
// below fall through in order: a connect that finishes here goes on to send, and perhaps to read,
// in the same call.
void PageRequest::Advance(short revents) {
  if (step_ == Step::kDone) return;
  if (clock_.Now() >= deadline_) {
    const bool connected = step_ != Step::kConnecting;
    End(Status::Error(
        connected ? fmt::format("{}: the answer did not come in full within {} seconds", Page(),
                                kFetchTimeout.count())
                  : fmt::format("no agent answers at {}: connecting timed out after {} seconds",
                                agent_.Url(), kFetchTimeout.count())));
    return;
  }
  // With revents 0 the connect is still pending, and SO_ERROR would read 0 and pass for success.
  // Sending and reading need no such test, as they simply try and return on EAGAIN.
  if (step_ == Step::kConnecting && revents != 0) FinishConnecting();
  if (step_ == Step::kSending) Send();
  if (step_ == Step::kReading) Receive();
}

// A failure is reported before the step is looked at. The body is moved out, so the pages can be
// taken once per request.
Result<std::vector<LogFileStats>> PageRequest::Take() {
  if (!status_.ok()) return status_;
  if (step_ != Step::kDone) return Status::Error(Page() + ": the reading is not done");
  const std::string body = std::move(body_);
  Result<std::vector<LogFileStats>> files = ParsePipelines(body);
  if (!files.ok()) return Status::Error(fmt::format("{}: {}", Page(), files.message()));
  return files;
}

// Tries the host's addresses in turn, as a name may have several.
void PageRequest::ConnectNext() {
  // next_address_ stays on the address being tried when the loop returns, so FinishConnecting must
  // step past it before calling again.
  for (; next_address_ < addresses_.size(); ++next_address_) {
    if (fd_ >= 0) ::close(fd_);
    const auto& [address, length] = addresses_[next_address_];
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      connect_error_ = std::strerror(errno);
      continue;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      step_ = Step::kSending;
      return;
    }
    // This is the usual result on a non-blocking socket; the outcome is collected later through
    // SO_ERROR.
    if (errno == EINPROGRESS) {
      step_ = Step::kConnecting;
      return;
    }
    connect_error_ = std::strerror(errno);
  }
  // The message carries the error of the last address tried, as earlier ones were overwritten.
  End(Status::Error(
      fmt::format("no agent answers at {}: cannot connect ({})", agent_.Url(), connect_error_)));
}

void PageRequest::FinishConnecting() {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    step_ = Step::kSending;
    return;
  }
  connect_error_ = std::strerror(error);
  ++next_address_;
  ConnectNext();
}

// sent_ outlives the call, so a request that went out in part resumes at the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
// process.
void PageRequest::Send() {
  while (sent_ < request_.size()) {
    const ssize_t n = ::send(fd_, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) {
      End(Status::Error(fmt::format("no agent answers at {}: the request could not be sent ({})",
                                    agent_.Url(), std::strerror(errno))));
      return;
    }
    sent_ += static_cast<size_t>(n);
  }
  step_ = Step::kReading;
}

// Reads what has come, until the socket has no more or the answer is whole.
void PageRequest::Receive() {
  char buffer[kReceiveBytes];
  // TakeBytes may end the request and close the descriptor, so the step is tested again before
  // another recv.
  while (step_ == Step::kReading) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) {
      End(Status::Error(
          fmt::format("{}: the answer could not be read ({})", Page(), std::strerror(errno))));
      return;
    }
    // With no declared length, the close of the connection is what marks the end of the body.
    if (n == 0) {
      if (!head_read_) {
        End(Status::Error(Page() + ": the answer ended before its header did"));
      } else if (content_length_ && body_.size() < *content_length_) {
        End(Status::Error(fmt::format("{}: the answer ended after {} of its {} bytes", Page(),
                                      body_.size(), *content_length_)));
      } else {
        End(Status::OK());
      }
      return;
    }
    TakeBytes(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

void PageRequest::TakeBytes(std::string_view bytes) {
  if (head_read_) {
    AddToBody(bytes);
    return;
  }
  // The blank line may be split between two reads, so the search steps back 3 bytes. If 100 bytes
  // are held and the last three are "\r\n\r", it starts at 97 and finds the end once "\n" arrives.
  const size_t searched = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(bytes);
  const size_t blank = head_.find("\r\n\r\n", searched);
  if (blank == std::string::npos) {
    if (head_.size() > kMaxHeadBytes)
      End(Status::Error(
          fmt::format("{}: the answer's header is longer than {} bytes", Page(), kMaxHeadBytes)));
    return;
  }
  // Body bytes that came along with the head are copied before the resize drops them.
  const std::string first_bytes = head_.substr(blank + 4);
  head_.resize(blank + 2);  // each line keeps its end
  ReadHead();
  if (step_ != Step::kDone) AddToBody(first_bytes);
}

// body_ never grows past the declared length, so the subtraction below cannot wrap. With a length
// of 10 and 8 bytes held, 5 more are cut to 2 and the request ends without waiting for the peer to
// close.
void PageRequest::AddToBody(std::string_view bytes) {
  // Whatever follows the declared length is not the page's.
  if (content_length_) bytes = bytes.substr(0, *content_length_ - body_.size());
  if (body_.size() + bytes.size() > kMaxPageBytes) {
    End(Status::Error(fmt::format("{}: {}", Page(), TooLarge())));
    return;
  }
  body_.append(bytes);
  if (content_length_ && body_.size() == *content_length_) End(Status::OK());
}

// The status line and the headers that say how the body comes: its length,
// and no encoding but the identity.
void PageRequest::ReadHead() {
  head_read_ = true;
  std::string_view head = head_;
  const size_t first_end = head.find("\r\n");
  const int code = StatusCodeOf(head.substr(0, first_end));
  if (code < 0) {
    End(Status::Error(Page() + ": the answer is not HTTP"));
    return;
  }
  if (code != 200) {
    End(Status::Error(fmt::format("{} answered with status {}", Page(), code)));
    return;
  }
  for (size_t start = first_end + 2; start < head.size();) {
    // This always finds an end, because TakeBytes kept the last line's "\r\n".
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    // Any Transfer-Encoding is refused, whatever its value, while a Content-Encoding of "identity"
    // passes.
    if (SameName(name, "Transfer-Encoding") ||
        (SameName(name, "Content-Encoding") && !SameName(value, "identity"))) {
      End(Status::Error(Page() + ": the answer comes encoded; only plain bytes are taken"));
      return;
    }
    if (!SameName(name, "Content-Length")) continue;
    size_t length = 0;
    const auto [end_of_number, error] =
        std::from_chars(value.data(), value.data() + value.size(), length);
    // Overflow is tested first, so that a number too big for size_t is reported as too large and
    // not as malformed.
    if (error == std::errc::result_out_of_range ||
        (error == std::errc() && length > kMaxPageBytes)) {
      End(Status::Error(fmt::format("{}: {}", Page(), TooLarge())));
      return;
    }
    // Trailing text such as "12abc" is refused, and so is a second Content-Length that differs
    // from the first; a repeated equal one is accepted.
    if (value.empty() || error != std::errc() || end_of_number != value.data() + value.size() ||
        (content_length_ && *content_length_ != length)) {
      End(Status::Error(Page() + ": the answer's length is not a number"));
      return;
    }
    content_length_ = length;
  }
  // The view `head` points into this string and must not be used from here on.
  head_.clear();
  head_.shrink_to_fit();
  // The loop has already held the length to kMaxPageBytes, which bounds this allocation.
  if (content_length_) body_.reserve(*content_length_);
  if (content_length_ == 0u) End(Status::OK());
}

// Closing here and setting fd_ to -1 keeps the destructor from closing the same number again, when
// it might belong to another file.
void PageRequest::End(Status status) {
  status_ = std::move(status);
  step_ = Step::kDone;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PageRequest::Page() const { return agent_.Url() + std::string(kPath); }

}  // namespace vorpel::inspect
