/*
 * Looks up in ZooKeeper which brokers serve a topic and how many partitions each has.
 * GetMetaQInfoFromZK opens a session, lists the topic's children and hands them one by one to
 * AddBroker, which reads a broker's address and partition count into the result. BrokerAddress and
 * DecodePartitionRecord check what the nodes hold before it is used. A failed connect or listing
 * ends the lookup, while a bad child record is logged and passed over. The client's own log lines
 * come in through a callback, which thins out repeated failures.
 */
#include "reporters/metaq/discovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "log/log.h"

namespace vorpel::reporters::metaq {
namespace {

constexpr int kSessionTimeoutMs = 1000;
constexpr std::string_view kMetaPrefix = "meta://";
constexpr std::chrono::seconds kZooKeeperFailureWindow{10};

// One line of the ZooKeeper client: "<time>:<pid>(<tid>):ZOO_<LEVEL>@<function>@<line>: <text>".
struct ZooKeeperLine {
  bool failure = false;
  std::string_view function;
  std::string_view text;
};

// The views in the result point into message and are valid only as long as it is. A line without a
// level mark is not a failure, and its text is the line itself.
ZooKeeperLine ParseZooKeeperLine(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  ZooKeeperLine line{false, {}, message};
  auto level = message.find(":ZOO_");
  if (level == std::string_view::npos) return line;
  std::string_view rest = message.substr(level + 5);
  line.failure = rest.starts_with("ERROR@") || rest.starts_with("WARN@");
  auto at = rest.find('@');
  auto at2 = rest.find('@', at + 1);
  // For ZOO_ERROR@f@12: lost, the function is f and the text is lost.
  auto colon = rest.find(": ", at2 == std::string_view::npos ? at + 1 : at2);
  if (at2 != std::string_view::npos) line.function = rest.substr(at + 1, at2 - at - 1);
  if (colon != std::string_view::npos) line.text = rest.substr(colon + 2);
  return line;
}

// While an ensemble is down the client repeats its failure lines many times a
// second; let one line per reporting function through per window and count the rest.
class FailureLimiter {
 public:
  // The number of lines held back since the last one let through, or -1 to hold this one back.
  int Admit(std::string_view function) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    auto& entry = entries_[std::string(function)];
    // A zero time marks a new entry, so a function's first line passes with 0 held. If 40 more
    // come within ten seconds, each returns -1; the first one after that returns 40 and opens a
    // new window.
    if (entry.last.time_since_epoch().count() != 0 && now - entry.last < kZooKeeperFailureWindow) {
      ++entry.held;
      return -1;
    }
    int held = entry.held;
    entry = {now, 0};
    return held;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;
    int held = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Session state reported to the watcher, so discovery can wait for the connection.
struct SessionWatch {
  std::mutex mu;
  std::condition_variable changed;
  int state = 0;
};

// The client calls this from its own thread, so the state is set under the lock that Connect holds
// when it reads it.
void WatchSession(zhandle_t*, int type, int state, const char*, void* context) {
  if (type != ZOO_SESSION_EVENT || context == nullptr) return;
  auto* watch = static_cast<SessionWatch*>(context);
  std::lock_guard lock(watch->mu);
  watch->state = state;
  watch->changed.notify_all();
}

class ZooKeeperSession {
 public:
  ~ZooKeeperSession() {
    // Runs before watch_ is destroyed, so the callbacks end while the object they write to still
    // exists.
    if (zh_ != nullptr) zookeeper_close(zh_);
  }

  Status Connect(const std::vector<std::string>& hosts, std::chrono::milliseconds wait) {
    std::string joined = fmt::format("{}", fmt::join(hosts, ","));
    static std::once_flag level_set;
    std::call_once(level_set, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_INFO); });
    zh_ = zookeeper_init2(joined.c_str(), WatchSession, kSessionTimeoutMs, nullptr, &watch_, 0,
                          ZooKeeperLogCallback);
    if (zh_ == nullptr) {
      return Status::Error(fmt::format("zookeeper [{}]: {}", joined, std::strerror(errno)));
    }
    std::unique_lock lock(watch_.mu);
    // A refused login or an expired session also ends the wait, since neither turns into a
    // connection; the check below then fails them. A state set before the wait began is seen at
    // once.
    bool connected = watch_.changed.wait_for(lock, wait, [this] {
      return watch_.state == ZOO_CONNECTED_STATE || watch_.state == ZOO_AUTH_FAILED_STATE ||
             watch_.state == ZOO_EXPIRED_SESSION_STATE;
    });
    if (!connected || watch_.state != ZOO_CONNECTED_STATE) {
      return Status::Error(
          fmt::format("zookeeper [{}]: no session within {} ms", joined, wait.count()));
    }
    return Status::OK();
  }

  Result<std::vector<std::string>> Children(const std::string& path) {
    String_vector children{};
    int rc = zoo_get_children(zh_, path.c_str(), 0, &children);
    if (rc != ZOK) return Status::Error(fmt::format("zookeeper {}: {}", path, zerror(rc)));
    std::vector<std::string> names(children.data, children.data + children.count);
    deallocate_String_vector(&children);
    return names;
  }

  // A node larger than kMaxZooKeeperNode is an error; its bytes are never held.
  Result<std::string> Data(const std::string& path) {
    std::string data(kMaxZooKeeperNode, '\0');
    int length = static_cast<int>(data.size());
    Stat stat{};
    int rc = zoo_get(zh_, path.c_str(), 0, data.data(), &length, &stat);
    if (rc != ZOK) return Status::Error(fmt::format("zookeeper {}: {}", path, zerror(rc)));
    // zoo_get copies no more than the buffer holds, but the stat gives the node's full size, so a
    // larger size means that the copy was cut short.
    if (stat.dataLength > static_cast<int>(data.size())) {
      return Status::Error(fmt::format("zookeeper {}: node of {} bytes is larger than {} bytes",
                                       path, stat.dataLength, kMaxZooKeeperNode));
    }
    // The length is -1 for a node without data, which becomes an empty string.
    data.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return data;
  }

 private:
  SessionWatch watch_;
  zhandle_t* zh_ = nullptr;
};

// Reads one publisher child of the topic into the broker set and partition list.
void AddBroker(ZooKeeperSession& zk, const std::string& root, const std::string& topic,
               const std::string& child, MetaqInfo& info) {
  auto& log = log::Log();
  // Only children ending in -m are taken: 3-m gives id 3 and the path brokers/ids/3/master under
  // the root.
  if (child.size() < 2 || !child.ends_with("-m")) return;
  std::string id = child.substr(0, child.size() - 2);

  std::string master_path = fmt::format("{}/brokers/ids/{}/master", root, id);
  auto master = zk.Data(master_path);
  if (!master.ok()) {
    log.Errorc([&] {
      return fmt::format("failed get metaq master {}: {}.", master_path, master.message());
    });
    return;
  }
  // One bad record costs its broker only; the others are used.
  auto address = BrokerAddress(*master);
  if (!address.ok()) {
    log.Warningc([&] {
      return fmt::format("metaq master record {} skipped: {}", master_path, address.message());
    });
    return;
  }
  // Entered before the partition record is read, so a failure from here on leaves the broker known
  // but without partitions.
  info.brokers[id] = *std::move(address);

  std::string record_path = fmt::format("{}/brokers/topics-pub/{}/{}", root, topic, child);
  auto record = zk.Data(record_path);
  if (!record.ok()) {
    log.Errorc([&] {
      return fmt::format("failed get metaq master {}: {}.", record_path, record.message());
    });
    return;
  }
  auto num_parts = DecodePartitionRecord(*record);
  if (!num_parts.ok()) {
    log.Errorc([&] {
      return fmt::format("failed unmarshal from zookeeper {}: {}.", *record, num_parts.message());
    });
    return;
  }
  // Id 3 with a count of 2 adds 3-0 and 3-1; a count of 0 or less adds nothing.
  for (int64_t i = 0; i < *num_parts; ++i) {
    info.partition_list.push_back({id, std::to_string(i), fmt::format("{}-{}", id, i)});
  }
}

// True if arrays and objects in `data` nest deeper than `limit`. Only the
// structure is scanned (strings and their escapes are skipped), so this is
// safe to run on any bytes before a parser sees them.
bool NestedDeeperThan(std::string_view data, int limit) {
  // With limit 2, [[[ fails at the third bracket, while [[],[]] passes, because each closing
  // bracket takes the depth back down.
  int depth = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '"') {
      for (++i; i < data.size() && data[i] != '"'; ++i) {
        // Skips the escaped character, so a quote after a backslash does not end the string.
        if (data[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool IsHostCharacter(char c) {
  // The cast is needed because isalnum is undefined for negative values, which bytes above 127
  // have where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool IsIPv6Character(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// The reason `host` is neither a name nor an IPv4 address of the allowed
// characters, nor an IPv6 address in brackets; nullopt when it is one.
std::optional<std::string> HostFault(std::string_view host) {
  if (host.empty()) return "no host before the port";
  if (host.size() > kMaxBrokerHostBytes) return "host too long";
  if (host.front() == '[') {
    std::string_view inside = host.substr(1);
    // The closing bracket is still counted here, so 3 stands for an address of two characters, as
    // in [::].
    if (!inside.ends_with(']') || inside.size() < 3) return "unclosed IPv6 address";
    inside.remove_suffix(1);
    if (std::all_of(inside.begin(), inside.end(), IsIPv6Character)) return std::nullopt;
    return "host has characters an address cannot have";
  }
  if (std::all_of(host.begin(), host.end(), IsHostCharacter)) return std::nullopt;
  return "host has characters a host name cannot have";
}

}  // namespace

Result<std::string> BrokerAddress(std::string_view record) {
  if (record.starts_with(kMetaPrefix)) record.remove_prefix(kMetaPrefix.size());
  const size_t colon = record.rfind(':');
  // In [::1] the last colon belongs to the address, so a record that ends in a bracket has no
  // port.
  if (colon == std::string_view::npos || record.ends_with(']')) {
    return Status::Error("no port: a master record is meta://host:port");
  }
  if (auto fault = HostFault(record.substr(0, colon))) return Status::Error(*fault);
  const std::string_view port = record.substr(colon + 1);
  int number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so the end check refuses 8123x; the
  // range check refuses 0 and 70000.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return Status::Error("the port is not a number from 1 to 65535");
  }
  return std::string(record);
}

Result<int64_t> DecodePartitionRecord(std::string_view data) {
  if (NestedDeeperThan(data, kMaxPartitionRecordDepth)) {
    return Status::Error(
        fmt::format("partition record nested deeper than {} levels", kMaxPartitionRecordDepth));
  }
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
  // A null record, like a missing or null numParts below, means no partitions and is not an error.
  if (record.is_null()) return int64_t{0};
  if (!record.is_object()) return Status::Error("partition record is not a JSON object");
  if (auto broker = record.find("broker");
      broker != record.end() && !broker->is_null() && !broker->is_string()) {
    return Status::Error("\"broker\" is not a text");
  }
  auto parts = record.find("numParts");
  if (parts == record.end() || parts->is_null()) return int64_t{0};
  if (!parts->is_number_integer()) return Status::Error("\"numParts\" is not a whole number");
  // Must come before the signed read, where 9223372036854775808 would turn negative and slip under
  // the upper limit below.
  if (parts->is_number_unsigned() && parts->get<uint64_t>() > uint64_t{INT64_MAX}) {
    return Status::Error("\"numParts\" is out of range");
  }
  int64_t count = parts->get<int64_t>();
  // Bounds the loop in AddBroker, which adds one list entry per partition.
  if (count > kMaxPartitionsPerBroker) {
    return Status::Error(fmt::format("\"numParts\" {} is out of range", count));
  }
  return count;
}

Result<MetaqInfo> GetMetaQInfoFromZK(const utils::HashTable& settings,
                                     const std::vector<std::string>& zk_hosts,
                                     std::chrono::milliseconds connect_wait) {
  std::string root = settings.Get("zk_root");
  std::string topic = settings.Get("topic");
  ZooKeeperSession zk;
  if (Status connected = zk.Connect(zk_hosts, connect_wait); !connected.ok()) return connected;
  auto children = zk.Children(fmt::format("{}/brokers/topics-pub/{}", root, topic));
  if (!children.ok()) return children.status();
  // If no child yields a usable record, the result is empty and still a success.
  MetaqInfo info;
  for (const auto& child : *children) AddBroker(zk, root, topic, child, info);
  return info;
}

void ZooKeeperLogCallback(const char* message) {
  // One limiter serves the whole process, so lookups that overlap in an outage share each
  // function's window.
  static FailureLimiter limiter;
  if (message == nullptr) return;
  ZooKeeperLine line = ParseZooKeeperLine(message);
  auto& log = log::Log();
  if (!line.failure) {
    log.Debugc([&] { return std::string(line.text); });
    return;
  }
  int held = limiter.Admit(line.function);
  if (held < 0) return;
  if (held == 0) {
    log.Errorc([&] { return std::string(line.text); });
  } else {
    // The count covers held lines of the same function, whose texts may differ from this one.
    log.Errorc([&] {
      return fmt::format("{} ({} similar zookeeper messages suppressed)", line.text, held);
    });
  }
}

}  // namespace vorpel::reporters::metaq
