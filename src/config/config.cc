#include "config/config.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "utils/utils.h"

namespace vorpel::config {
namespace {

// One setting: optional "#"s (a comment), a key of letters, digits, "_", "-",
// ".", tabs and blanks, "=", and the rest of the line. Latin-1 makes "." match
// every byte but "\n", so values with any bytes (a trailing "\r", UTF-8 or
// not) stay whole and a match never crosses a line end.
const RE2& LinePattern() {
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("([#]*[A-Za-z0-9\\_\\-\\.\t ]+[=].*)", options);
  }();
  return *pattern;
}

std::string_view TrimQuotes(std::string_view text) {
  size_t begin = text.find_first_not_of('"');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of('"') - begin + 1);
}

Status SystemError(std::string_view op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

Status NotRegular(const std::string& path) {
  return Status::Error("read " + path + ": not a regular file");
}

// Only a regular file is read: a FIFO would hold the start (and the signals
// that should end it) until a writer came, a device such as /dev/zero never
// ends, and opening some devices does something. The type is looked at before
// the open and again on the opened file, which does not wait for a FIFO's
// writer in case the path was swapped meanwhile.
Result<std::string> ReadFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemError("open", path, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegular(path);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (text.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
        ::close(fd);
        return Status::Error("read " + path + ": larger than the " +
                             std::to_string(kMaxConfigFileBytes) + " bytes allowed");
      }
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

Status Config::Parse(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  ParseText(*text);
  return Status::OK();
}

void Config::ParseText(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, LinePattern(), &match)) {
    std::string_view line(match.data(), match.size());
    if (line.front() == '#') continue;
    size_t eq = line.find('=');
    std::string key(utils::TrimSpace(line.substr(0, eq)));
    std::string_view value = TrimQuotes(utils::TrimSpace(line.substr(eq + 1)));
    Set(key, std::string(value));
  }
}

std::string Config::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? "" : it->second;
}

bool Config::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  return values_.find(key) != values_.end();
}

void Config::Set(const std::string& key, std::string value) {
  std::unique_lock lock(mu_);
  values_.insert_or_assign(key, std::move(value));
  written_.erase(key);
}

void Config::SetExpanded(const std::string& key, std::string value) {
  std::unique_lock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return;
  written_.insert_or_assign(key, std::exchange(it->second, std::move(value)));
}

std::optional<std::string> Config::Written(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = written_.find(key);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

void Config::SetDefault(const std::string& key, std::string value) {
  std::unique_lock lock(mu_);
  values_.try_emplace(key, std::move(value));
}

std::vector<std::string> Config::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

std::vector<std::string> Config::GetMulti(const std::vector<std::string>& keys) const {
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (const std::string& key : keys) values.push_back(Get(key));
  return values;
}

int64_t Config::GetInt(std::string_view key) const {
  std::string value = Get(key);
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would accept a second sign; only digits may follow ours.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return 0;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  return magnitude > kMaxPositive ? 0 : static_cast<int64_t>(magnitude);
}

Config& Conf() {
  static Config conf;
  return conf;
}

}  // namespace vorpel::config
