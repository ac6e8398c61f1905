// Reaching the running agent: its address, from the operator or from the
// configuration, and the "/debug/pipelines" page read from it.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

template <typename T>
T Member(const nlohmann::json& file, const char* name, T fallback) {
  const auto found = file.find(name);
  if (found == file.end() || found->is_null()) return fallback;
  return found->get<T>();
}

LogFileStats ReadFile(const nlohmann::json& file) {
  LogFileStats s;
  s.file_name = Member<std::string>(file, "file_name", "");
  s.lines_read = Member<uint64_t>(file, "lines_read", 0);
  s.bytes_read = Member<uint64_t>(file, "bytes_read", 0);
  s.batches_written = Member<uint64_t>(file, "batches_written", 0);
  s.batches_failed = Member<uint64_t>(file, "batches_failed", 0);
  s.offset = Member<int64_t>(file, "offset", -1);
  s.events_queued = Member<uint64_t>(file, "events_queued", 0);
  s.file_size = Member<int64_t>(file, "file_size", -1);
  s.state = Member<std::string>(file, "state", "");
  s.state_reason = Member<std::string>(file, "state_reason", "");
  s.reporter = Member<std::string>(file, "reporter", "");
  s.topic = Member<std::string>(file, "topic", "");
  s.oldest_unconfirmed_ms = Member<int64_t>(file, "oldest_unconfirmed_ms", -1);
  s.offset_saves_failed = Member<uint64_t>(file, "offset_saves_failed", 0);
  s.last_error = Member<std::string>(file, "last_error", "");
  s.last_error_age_ms = Member<int64_t>(file, "last_error_age_ms", -1);
  return s;
}

// httplib's own names of its errors are single words.
std::string Describe(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::ConnectionTimeout:
      return "connecting timed out";
    case httplib::Error::Read:
      return "the answer could not be read";
    case httplib::Error::Write:
      return "the request could not be sent";
    default:
      return httplib::to_string(error);
  }
}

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
  const nlohmann::json page = nlohmann::json::parse(json, nullptr, false);
  if (page.is_discarded() || !page.is_array())
    return Status::Error("the answer is not a JSON array");
  std::vector<LogFileStats> files;
  files.reserve(page.size());
  for (const nlohmann::json& file : page) {
    if (!file.is_object()) return Status::Error("an entry of the answer is not a JSON object");
    try {
      files.push_back(ReadFile(file));
    } catch (const nlohmann::json::exception& e) {
      return Status::Error(
          fmt::format("an entry of the answer has a member of the wrong type: {}", e.what()));
    }
  }
  return files;
}

Result<std::vector<LogFileStats>> FetchPipelines(const AgentAddress& agent) {
  httplib::Client client(agent.host, agent.port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  client.set_write_timeout(std::chrono::seconds(2));
  std::string body;
  bool too_large = false;
  const auto result = client.Get("/debug/pipelines", [&](const char* data, size_t length) {
    too_large = body.size() + length > kMaxPageBytes;
    if (!too_large) body.append(data, length);
    return !too_large;
  });
  const std::string url = agent.Url();
  if (too_large)
    return Status::Error(
        fmt::format("the answer of {} is larger than {} bytes", url, kMaxPageBytes));
  if (!result) {
    return Status::Error(fmt::format("no agent answers at {}: {}", url, Describe(result.error())));
  }
  if (result->status != 200) {
    return Status::Error(
        fmt::format("{}/debug/pipelines answered with status {}", url, result->status));
  }
  Result<std::vector<LogFileStats>> files = ParsePipelines(body);
  if (!files.ok())
    return Status::Error(fmt::format("{}/debug/pipelines: {}", url, files.message()));
  return files;
}

}  // namespace vorpel::inspect
