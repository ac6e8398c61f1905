// Reaching the running agent: its address, from the operator or from the
// configuration, and the "/debug/pipelines" page read from it.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "inspect/inspect.h"

namespace vorpel::inspect {
namespace {

constexpr std::string_view kScheme = "http://";

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool Ipv6Character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

Result<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return Status::Error(
        fmt::format("the port must be a number from 1 to 65535, not \"{}\"", text));
  }
  return port;
}

// A page's member of interest: where its value goes, and so which JSON
// values it takes.
using Field =
    std::variant<std::string LogFileStats::*, uint64_t LogFileStats::*, int64_t LogFileStats::*>;

constexpr std::pair<std::string_view, Field> kFields[] = {
    {"file_name", &LogFileStats::file_name},
    {"lines_read", &LogFileStats::lines_read},
    {"bytes_read", &LogFileStats::bytes_read},
    {"batches_written", &LogFileStats::batches_written},
    {"batches_failed", &LogFileStats::batches_failed},
    {"offset", &LogFileStats::offset},
    {"events_queued", &LogFileStats::events_queued},
    {"file_size", &LogFileStats::file_size},
    {"state", &LogFileStats::state},
    {"state_reason", &LogFileStats::state_reason},
    {"reporter", &LogFileStats::reporter},
    {"topic", &LogFileStats::topic},
    {"oldest_unconfirmed_ms", &LogFileStats::oldest_unconfirmed_ms},
    {"offset_saves_failed", &LogFileStats::offset_saves_failed},
    {"last_error", &LogFileStats::last_error},
    {"last_error_age_ms", &LogFileStats::last_error_age_ms},
};

// The first kMaxTextBytes of a longer text, ended at a character's start,
// and how much was left out.
void CutLongText(std::string& text) {
  if (text.size() <= kMaxTextBytes) return;
  size_t keep = kMaxTextBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  const size_t cut = text.size() - keep;
  text.resize(keep);
  text += fmt::format("...[{} more bytes]", cut);
  text.shrink_to_fit();
}

// Takes the page as the parser reads it, with no document built: each
// entry's members of interest go straight into its LogFileStats and all else
// is skipped, so a page of many small entries costs the files it holds (at
// most kMaxPageFiles) and not a tree many times the page's size. Depth 0 is
// outside the array, 1 inside it, 2 inside an entry, more inside a member.
class PageReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<LogFileStats> files;
  std::string error;

  bool null() override { return Value(nullptr); }
  bool boolean(bool) override { return Value(false); }
  bool number_integer(number_integer_t value) override { return Value(value); }
  bool number_unsigned(number_unsigned_t value) override { return Value(value); }
  bool number_float(number_float_t, const string_t&) override { return Value(0.5); }
  bool string(string_t& value) override { return Value(&value); }
  bool binary(binary_t&) override { return Value(false); }

  bool start_object(std::size_t) override {
    if (depth_ == 1) {
      if (files.size() == kMaxPageFiles)
        return Fail(fmt::format("the answer lists more than {} files", kMaxPageFiles));
      files.emplace_back();
      field_.reset();
    } else if (!Nested()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    field_.reset();
    if (depth_ != 2) return true;
    for (const auto& [field_name, field] : kFields) {
      if (name != field_name) continue;
      field_ = field;
      field_name_ = field_name;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    field_.reset();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0 && !Nested()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    field_.reset();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The parser's own text quotes the answer, which is not ours to print.
    return Fail(fmt::format("the answer is not JSON (at byte {})", position));
  }

 private:
  using Value_ = std::variant<std::nullptr_t, bool, double, int64_t, uint64_t, std::string*>;

  bool Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool NotAnArray() { return Fail("the answer is not a JSON array"); }
  bool NotAnObject() { return Fail("an entry of the answer is not a JSON object"); }
  bool WrongType() {
    return Fail(
        fmt::format("an entry of the answer has a member of the wrong type: \"{}\"", field_name_));
  }
  // An object or array opening inside an entry: only a member of another
  // name may hold one.
  bool Nested() {
    if (depth_ == 0) return NotAnArray();
    if (depth_ == 1) return NotAnObject();
    if (depth_ == 2 && field_) return WrongType();
    return true;
  }

  bool Value(Value_ value) {
    if (depth_ == 0) return NotAnArray();
    if (depth_ == 1) return NotAnObject();
    if (depth_ > 2 || !field_ || std::holds_alternative<std::nullptr_t>(value)) return true;
    LogFileStats& file = files.back();
    if (auto* text = std::get_if<std::string LogFileStats::*>(&*field_)) {
      auto* given = std::get_if<std::string*>(&value);
      if (given == nullptr) return WrongType();
      file.*(*text) = std::move(**given);
      CutLongText(file.*(*text));
    } else if (auto* count = std::get_if<uint64_t LogFileStats::*>(&*field_)) {
      auto* given = std::get_if<uint64_t>(&value);
      if (given == nullptr) return WrongType();
      file.*(*count) = *given;
    } else {
      const auto number = std::get<int64_t LogFileStats::*>(*field_);
      if (auto* given = std::get_if<int64_t>(&value)) {
        file.*number = *given;
      } else if (auto* unsigned_given = std::get_if<uint64_t>(&value);
                 unsigned_given != nullptr && *unsigned_given <= INT64_MAX) {
        file.*number = static_cast<int64_t>(*unsigned_given);
      } else {
        return WrongType();
      }
    }
    return true;
  }

  int depth_ = 0;
  std::optional<Field> field_;  // the member being read, when it is one of kFields
  std::string_view field_name_;
};

// A pipe written at every move of a clock that moves only when told to, so
// that a wait on the page's socket also ends when such a clock reaches the
// deadline. The real clock needs none: poll's own time-out keeps it.
class ClockWake {
 public:
  explicit ClockWake(engine::Clock& clock) : clock_(clock) {
    if (clock.Real() || ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wake_ = clock.OnAdvance([this] {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &byte, 1);
    });
  }
  ~ClockWake() {
    if (wake_) clock_.CancelOnAdvance(*wake_);
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  ClockWake(const ClockWake&) = delete;
  ClockWake& operator=(const ClockWake&) = delete;

  bool active() const { return wake_.has_value(); }
  pollfd Poll() const { return {pipe_[0], POLLIN, 0}; }
  void Drain() {
    char buffer[64];
    while (pipe_[0] >= 0 && ::read(pipe_[0], buffer, sizeof buffer) > 0) {
    }
  }

 private:
  engine::Clock& clock_;
  int pipe_[2] = {-1, -1};
  std::optional<uint64_t> wake_;
};

}  // namespace

std::string AgentAddress::Url() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

Result<AgentAddress> ParseAgentUrl(std::string_view url) {
  const auto refuse = [&](std::string_view why) {
    return Status::Error(fmt::format("--url \"{}\": {}; expected http://HOST:PORT", url, why));
  };
  if (!url.starts_with(kScheme)) return refuse("only http:// is taken");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  AgentAddress agent;
  std::optional<std::string_view> port_text;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return refuse("an IPv6 address needs its closing bracket");
    agent.host = std::string(rest.substr(1, close - 1));
    if (agent.host.empty() || !std::all_of(agent.host.begin(), agent.host.end(), Ipv6Character)) {
      return refuse("not an IPv6 address in brackets");
    }
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return refuse("only a port may follow the host");
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    agent.host = std::string(rest.substr(0, colon));
    if (agent.host.empty() || !std::all_of(agent.host.begin(), agent.host.end(), NameCharacter)) {
      return refuse(
          "the host may hold letters, digits, \".\" and \"-\" only, and nothing may follow the "
          "port");
    }
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (!port_text) {
    agent.port = 80;
    return agent;
  }
  Result<int> port = ParsePort(*port_text);
  if (!port.ok()) return refuse(port.message());
  agent.port = *port;
  return agent;
}

Result<AgentAddress> ControlListenerAddress(std::string_view listen, std::string_view port) {
  Result<int> number = ParsePort(port);
  if (!number.ok()) return Status::Error("\"port\": " + number.message());
  AgentAddress agent;
  agent.port = *number;
  if (listen.empty() || listen == "0.0.0.0") {
    agent.host = "127.0.0.1";
  } else if (listen == "::" || listen == "[::]") {
    agent.host = "::1";
  } else {
    agent.host = std::string(listen);
    if (agent.host.size() > 2 && agent.host.front() == '[' && agent.host.back() == ']') {
      agent.host = agent.host.substr(1, agent.host.size() - 2);
    }
  }
  return agent;
}

Result<std::vector<LogFileStats>> ParsePipelines(std::string_view json) {
  PageReader reader;
  if (!nlohmann::json::sax_parse(json, &reader)) return Status::Error(reader.error);
  return std::move(reader.files);
}

Result<std::vector<LogFileStats>> FetchPipelines(const AgentAddress& agent, engine::Clock& clock) {
  PageRequest request(agent, clock);
  ClockWake wake(clock);
  while (!request.Done()) {
    pollfd fds[2] = {request.Poll(), wake.Poll()};
    const int timeout = wake.active() ? -1 : static_cast<int>(request.TimeLeft().count());
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) fds[0].revents = POLLERR;
    wake.Drain();
    request.Advance(fds[0].revents);
  }
  return request.Take();
}

}  // namespace vorpel::inspect
