/*
 * Replaces "${NAME}" and "${file:/path}" inside configuration values and log-file list entries
 * with the environment variable or the first line of the file they refer to. ExpandReferences
 * scans one text and hands each reference to Resolve, which picks the environment or a file
 * according to the ExpansionRules it was given. ExpandConfiguration runs it over a whole key map
 * and ExpandListEntry over the nested texts of one JSON entry; both collect failures as problems
 * and carry on. The rules differ by origin: the configuration may name any absolute path, a list
 * only files directly inside one directory whose owner and mode are checked.
 */
#include "core/config/expand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"

namespace vorpel::core {
namespace {

using nlohmann::json;

constexpr std::string_view kFilePrefix = "file:";

// Explicit ASCII ranges keep the answer independent of the process locale. "_A9" passes as a
// variable name, "9A" does not.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

bool IsVariableName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// A file name inside the secret directory: no path, nothing hidden, no
// character a shell or a log line would read otherwise.
bool IsSecretFileName(std::string_view name) {
  // The leading-dot test also turns away "." and "..", and the empty test catches a path ending in
  // "/", whose filename() is empty.
  if (name.empty() || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    if (!IsNameChar(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Owned by root or by the agent's own user, and writable by no one else:
// nobody but the agent's operator can have put or changed what it holds.
std::optional<std::string> OwnershipFault(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fmt::format("it belongs to user {}, not to root", st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others";
  return std::nullopt;
}

// The error number is a parameter so that a caller can save errno before another call, such as
// close, changes it.
Status SystemError(std::string_view op, std::string_view path, int err) {
  return Status::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The first line of the open file, without its line end.
Result<std::string> FirstLine(int fd, std::string_view path) {
  std::string text;
  char buf[4096];
  // Reading stops at the first chunk that holds a line feed, so the rest of a long file is left
  // unread. A file that ends without one yields all its text, and an empty file yields "".
  while (text.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // With no line feed yet, find gives npos, which exceeds the limit too, so an endless line is
    // refused as soon as the text outgrows it. A line of exactly kMaxReferencedLineBytes followed
    // by a line feed still passes.
    if (text.size() > kMaxReferencedLineBytes && text.find('\n') > kMaxReferencedLineBytes) {
      return Status::Error(fmt::format("{}: the first line is longer than {} bytes", path,
                                       kMaxReferencedLineBytes));
    }
  }
  // The min matters: erase(npos) would throw, while erase(size()) removes nothing.
  text.erase(std::min(text.find('\n'), text.size()));
  // A file with CRLF line ends gives the same value as one with LF. Only one carriage return is
  // dropped; other trailing blanks stay part of the value.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Only a regular file is read: a FIFO would hold the start, a device might
// never end. Opening does not wait for a FIFO's writer.
Result<std::string> ReadOpened(int fd, std::string_view path, bool check_owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error(fmt::format("{}: not a regular file", path));
  if (check_owner) {
    if (auto fault = OwnershipFault(st)) return Status::Error(fmt::format("{}: {}", path, *fault));
  }
  return FirstLine(fd, path);
}

// Unlike ReadInDirectory, this follows symbolic links and does not look at the file's owner or
// mode.
Result<std::string> ReadAnywhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemError("open", path, errno);
  Result<std::string> line = ReadOpened(fd, path, /*check_owner=*/false);
  ::close(fd);
  return line;
}

// The directory is opened first and the file through it, neither following
// a symbolic link, so that what was checked is what is read.
Result<std::string> ReadInDirectory(const std::string& path, const std::string& directory) {
  namespace fs = std::filesystem;
  // Normalising works on the text alone, without touching the disk: with directory "/etc/s", the
  // path "/etc/s/../x" becomes "/etc/x" and its parent no longer matches.
  const fs::path wanted = fs::path(path).lexically_normal();
  // Appending "" adds a trailing slash, so "/etc/s" and "/etc/s/" compare equal. The parent of the
  // wanted path gets the same treatment below.
  const fs::path allowed = (fs::path(directory) / "").lexically_normal();
  const std::string name = wanted.filename().string();
  if ((wanted.parent_path() / "").lexically_normal() != allowed || !IsSecretFileName(name)) {
    return Status::Error(fmt::format(
        "{}: a list may only name a file directly inside secret_dir {} (letters, digits, \".\", "
        "\"_\" and \"-\")",
        path, directory));
  }
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  if (dir_fd < 0) return SystemError("open secret_dir", directory, errno);
  struct stat st;
  std::optional<std::string> fault;
  if (::fstat(dir_fd, &st) != 0) {
    fault = std::strerror(errno);
  } else {
    fault = OwnershipFault(st);
  }
  if (fault) {
    ::close(dir_fd);
    return Status::Error(fmt::format("secret_dir {}: {}", directory, *fault));
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(dir_fd);
  if (fd < 0) return SystemError("open", path, err);
  Result<std::string> line = ReadOpened(fd, path, /*check_owner=*/true);
  ::close(fd);
  return line;
}

// Applies the scope first, then requires an absolute path, then reads. Each error begins with the
// reference as written, so the message shows which one failed, and never includes file content.
Result<std::string> ReadReferencedFile(std::string_view path, const FileReferences& files) {
  switch (files.scope) {
    case FileReferences::Scope::kNone:
      return Status::Error(
          fmt::format("${{file:{}}}: file references in a list need secret_dir to be set", path));
    case FileReferences::Scope::kAnywhere:
    case FileReferences::Scope::kDirectory:
      break;
  }
  if (!path.starts_with('/')) {
    return Status::Error(fmt::format("${{file:{}}}: the path must be absolute", path));
  }
  Result<std::string> line = files.scope == FileReferences::Scope::kAnywhere
                                 ? ReadAnywhere(std::string(path))
                                 : ReadInDirectory(std::string(path), files.directory);
  if (!line.ok()) return Status::Error(fmt::format("${{file:{}}}: {}", path, line.message()));
  return line;
}

Result<std::string> Resolve(std::string_view reference, const ExpansionRules& rules) {
  if (reference.starts_with(kFilePrefix)) {
    return ReadReferencedFile(reference.substr(kFilePrefix.size()), rules.files);
  }
  // The reference is shown only once it is known to be a name: an ill-formed
  // one may be part of a secret that merely holds "${".
  if (!IsVariableName(reference)) {
    return Status::Error(
        "\"${\" starts neither a variable name (letters, digits and \"_\") nor \"file:\"; write "
        "\"$${\" for a literal \"${\"");
  }
  const std::string name(reference);
  // Rules without an environment function make every variable count as unset. A variable that is
  // set but empty is a value, and expands to nothing.
  std::optional<std::string> value = rules.environment ? rules.environment(name) : std::nullopt;
  if (!value) {
    return Status::Error(fmt::format("${{{}}}: {} is not set in the agent's environment", name, name));
  }
  return *value;
}

// Where a text sits inside an entry's top-level value: the member names and
// positions down to it, none for the value itself.
struct Pending {
  json* node;
  std::vector<std::string> path;
};

// The path as a message shows it: "" for the value itself, else
// "\"name\": [2]: ".
std::string Where(const std::vector<std::string>& path) {
  std::string where;
  for (const std::string& step : path) {
    where += step.starts_with('[') ? fmt::format("{}: ", step) : fmt::format("\"{}\": ", step);
  }
  return where;
}

}  // namespace

// Keeps unset (nullopt) apart from set to the empty text, which Resolve treats as success.
std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ExpansionRules ConfigurationRules() {
  return {{FileReferences::Scope::kAnywhere, ""}, EnvironmentVariable};
}

ExpansionRules ListRules(const std::string& secret_dir) {
  if (secret_dir.empty()) return {{FileReferences::Scope::kNone, ""}, EnvironmentVariable};
  return {{FileReferences::Scope::kDirectory, secret_dir}, EnvironmentVariable};
}

// Also true for the escape "$${", which contains "${". Such a value must go through
// ExpandReferences as well, to lose its extra dollar.
bool HasReferences(std::string_view value) { return value.find("${") != std::string_view::npos; }

// Works from left to right, consuming the input as it goes. Text from a reference goes straight to
// the output and is not scanned again, so a "${" inside a variable's value stays literal. The
// first failing reference ends the whole expansion, and no partial text is returned.
Result<std::string> ExpandReferences(std::string_view value, const ExpansionRules& rules) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    size_t dollar = value.find('$');
    out.append(value.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    value.remove_prefix(dollar);
    // Must be tested before the plain "${" case. "$${A}" emits "${" and leaves "A}" to be copied
    // as ordinary text, giving "${A}".
    if (value.starts_with("$${")) {
      out.append("${");
      value.remove_prefix(3);
      continue;
    }
    // A dollar not followed by a brace stands for itself: "$5" stays "$5". Only one character is
    // consumed, so in "$$5" the second dollar is examined afresh.
    if (!value.starts_with("${")) {
      out.push_back('$');
      value.remove_prefix(1);
      continue;
    }
    size_t close = value.find('}');
    if (close == std::string_view::npos) {
      return Status::Error("\"${\" without a closing \"}\"; write \"$${\" for a literal \"${\"");
    }
    // For "${NAME}" the closing brace is at 6, so substr(2, 4) is "NAME" and 7 characters are
    // consumed below. The first "}" always ends the reference, so a file path cannot contain one.
    Result<std::string> resolved = Resolve(value.substr(2, close - 2), rules);
    if (!resolved.ok()) return resolved.status();
    out.append(*resolved);
    value.remove_prefix(close + 1);
  }
  return out;
}

std::vector<SettingProblem> ExpandConfiguration(config::Config& conf, std::string_view conf_path,
                                                const ExpansionRules& rules) {
  ProblemList problems(std::string(conf_path), "");
  // Keys() returns a copy of the keys, so storing values during the loop does not disturb it.
  for (const std::string& key : conf.Keys()) {
    const std::string value = conf.Get(key);
    if (!HasReferences(value)) continue;
    Result<std::string> expanded = ExpandReferences(value, rules);
    if (!expanded.ok()) {
      // The key keeps its unexpanded text, and the remaining keys are still tried, so one pass
      // reports every failure.
      problems.Error(key, expanded.message());
      continue;
    }
    conf.SetExpanded(key, std::move(expanded).value());
  }
  return problems.Take();
}

void ExpandListEntry(json& entry, const ExpansionRules& rules, ProblemList& problems) {
  if (!entry.is_object()) return;
  // The file name is left as written, since it identifies the entry in the set and in the
  // problems.
  for (auto& [key, value] : entry.items()) {
    // Too deep a value refuses the entry anyway; it is not walked.
    if (key == "file_name" || NestsDeeperThan(value, 2, kMaxEntryDepth)) continue;
    // An explicit stack replaces recursion. Its pointers into the entry stay valid because the
    // walk only overwrites text nodes and never adds or removes members. Children are popped last
    // first, so problems within one value come out in that order.
    std::vector<Pending> pending{{&value, {}}};
    while (!pending.empty()) {
      Pending item = std::move(pending.back());
      pending.pop_back();
      json& node = *item.node;
      if (node.is_object()) {
        for (auto& [name, child] : node.items()) {
          pending.push_back({&child, item.path});
          pending.back().path.push_back(name);
        }
      } else if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i) {
          pending.push_back({&node[i], item.path});
          pending.back().path.push_back(fmt::format("[{}]", i));
        }
      } else if (node.is_string() && HasReferences(node.get_ref<const std::string&>())) {
        std::string written = node.get<std::string>();
        Result<std::string> expanded = ExpandReferences(written, rules);
        if (!expanded.ok()) {
          problems.Error(key, Where(item.path) + expanded.message());
          continue;
        }
        // Copied here because the expansion is moved into the references just below, which pair it
        // with the text as written and its place in the entry.
        node = *expanded;
        problems.references().Add(key, std::move(item.path), std::move(written),
                                  std::move(expanded).value());
      }
    }
  }
}

}  // namespace vorpel::core
