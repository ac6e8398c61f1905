#include "discovery/pattern.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vorpel::discovery {
namespace {

constexpr size_t kMaxPatternBytes = 4096;
constexpr std::string_view kAnyDirectories = "**";

// The character classes fnmatch knows in every locale.
constexpr std::array<std::string_view, 12> kClasses = {"alnum", "alpha", "blank", "cntrl",
                                                       "digit", "graph", "lower", "print",
                                                       "punct", "space", "upper", "xdigit"};

bool IsPlain(std::string_view component) {
  return component.find_first_of("*?[") == std::string_view::npos;
}

// A backslash is taken as itself so that what IsPattern calls a pattern
// character always is one; a dot that starts a name is only matched by a dot.
bool ComponentMatches(const std::string& component, const std::string& name) {
  return ::fnmatch(component.c_str(), name.c_str(), FNM_PERIOD | FNM_NOESCAPE) == 0;
}

// Where the bracket expression opened at `open` ends (the index of its `]`),
// or the problem with it.
Result<size_t> BracketEnd(std::string_view component, size_t open) {
  size_t i = open + 1;
  if (i < component.size() && (component[i] == '!' || component[i] == '^')) ++i;
  if (i < component.size() && component[i] == ']') ++i;  // a leading ] is itself
  for (; i < component.size(); ++i) {
    if (component[i] == ']') return i;
    if (component[i] != '[' || i + 1 >= component.size()) continue;
    const char kind = component[i + 1];
    if (kind == '=' || kind == '.') {
      return Status::Error(
          fmt::format("\"[{}\" in component {:?} is not supported", kind, component));
    }
    if (kind != ':') continue;
    const size_t end = component.find(":]", i + 2);
    if (end == std::string_view::npos) {
      return Status::Error(fmt::format("unclosed \"[:\" in component {:?}", component));
    }
    const std::string_view name = component.substr(i + 2, end - i - 2);
    if (std::find(kClasses.begin(), kClasses.end(), name) == kClasses.end()) {
      return Status::Error(
          fmt::format("unknown character class {:?} in component {:?}", name, component));
    }
    i = end + 1;
  }
  return Status::Error(fmt::format("unclosed \"[\" in component {:?}", component));
}

// The problem with one component of a pattern, or an empty text.
std::string ComponentProblem(std::string_view component) {
  if (component.empty()) return "empty component (\"//\" or a trailing \"/\")";
  if (component == "." || component == "..") {
    return fmt::format("component {:?} is not allowed", component);
  }
  if (component != kAnyDirectories && component.find(kAnyDirectories) != std::string_view::npos) {
    return fmt::format("\"**\" must be a whole component, not part of {:?}", component);
  }
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] != '[') continue;
    const Result<size_t> end = BracketEnd(component, i);
    if (!end.ok()) return end.message();
    i = *end;
  }
  return "";
}

// The components of a path that starts with "/", as they are: "/" has
// none, "//" has two empty ones.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> components;
  for (size_t start = 1; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return components;
}

// The problem with an absolute path pattern, or an empty text; its
// components are put in `components`.
std::string PathProblem(std::string_view text, std::vector<std::string>& components) {
  if (text.size() > kMaxPatternBytes) {
    return fmt::format("{} bytes long, more than {}", text.size(), kMaxPatternBytes);
  }
  if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (text.empty() || text[0] != '/') return "not an absolute path";
  if (text == "/") return "names no file";
  for (const std::string_view component : Split(text)) {
    if (std::string problem = ComponentProblem(component); !problem.empty()) return problem;
    components.emplace_back(component);
  }
  return "";
}

// The problem with an exclude that is matched against names, or an empty text.
std::string NameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxPatternBytes) {
    return fmt::format("{} bytes long, more than {}", name.size(), kMaxPatternBytes);
  }
  if (name.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (name == kAnyDirectories) return "\"**\" stands for directories, not for a name";
  return ComponentProblem(name);
}

// A text as it is quoted in a message: too long a one is cut.
std::string_view Shown(std::string_view text) {
  return text.size() > 120 ? text.substr(0, 120) : text;
}

// The components of an absolute path, or nothing when it is not one in
// plain form (a NUL byte, empty, "." or ".." components).
std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (path == "/") return std::vector<std::string>();
  std::vector<std::string> components;
  for (const std::string_view component : Split(path)) {
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    components.emplace_back(component);
  }
  return components;
}

}  // namespace

bool IsPattern(std::string_view file_name) { return !IsPlain(file_name); }

Result<Pattern> Pattern::Parse(std::string_view text) {
  Pattern pattern;
  if (std::string problem = PathProblem(text, pattern.components_); !problem.empty()) {
    return Status::Error(fmt::format("pattern {:?}: {}", Shown(text), problem));
  }
  pattern.text_ = std::string(text);
  if (pattern.components_.back() == kAnyDirectories) pattern.components_.emplace_back("*");
  const auto& components = pattern.components_;
  while (pattern.root_components_ + 1 < components.size() &&
         IsPlain(components[pattern.root_components_])) {
    ++pattern.root_components_;
  }
  return pattern;
}

std::string Pattern::Root() const {
  std::string root;
  for (size_t i = 0; i < root_components_; ++i) root += "/" + components_[i];
  return root.empty() ? "/" : root;
}

void Pattern::Add(Positions& positions, size_t index) const {
  if (std::find(positions.begin(), positions.end(), index) != positions.end()) return;
  positions.push_back(static_cast<uint16_t>(index));
  // `**` may stand for no directory at all: what follows it applies here too.
  if (components_[index] == kAnyDirectories) Add(positions, index + 1);
}

Pattern::Positions Pattern::AtRoot() const {
  Positions positions;
  Add(positions, root_components_);
  return positions;
}

Pattern::Positions Pattern::Enter(const Positions& at, const std::string& name) const {
  Positions next;
  for (const size_t index : at) {
    if (components_[index] == kAnyDirectories) {
      // Like the shell's `**`, hidden directories are not part of it.
      if (!name.empty() && name[0] != '.') Add(next, index);
    } else if (index + 1 < components_.size() && ComponentMatches(components_[index], name)) {
      Add(next, index + 1);
    }
  }
  return next;
}

bool Pattern::MatchesFile(const Positions& at, const std::string& name) const {
  const size_t last = components_.size() - 1;
  return std::find(at.begin(), at.end(), last) != at.end() &&
         ComponentMatches(components_[last], name);
}

std::optional<std::vector<std::string>> Pattern::PlainNames(const Positions& at) const {
  std::vector<std::string> names;
  for (const size_t index : at) {
    if (!IsPlain(components_[index])) return std::nullopt;
    names.push_back(components_[index]);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Pattern::Positions Pattern::Walk(const std::vector<std::string>& directories) const {
  Positions at;
  Add(at, 0);
  for (const std::string& name : directories) {
    at = Enter(at, name);
    if (at.empty()) break;
  }
  return at;
}

bool Pattern::Matches(std::string_view path) const {
  std::optional<std::vector<std::string>> components = SplitPath(path);
  if (!components || components->empty()) return false;
  const std::string name = std::move(components->back());
  components->pop_back();
  return MatchesFile(Walk(*components), name);
}

bool Pattern::CanLeadToMatch(std::string_view directory) const {
  const std::optional<std::vector<std::string>> components = SplitPath(directory);
  if (!components || components->size() > root_components_ + kMaxDepth) return false;
  return !Walk(*components).empty();
}

Result<Excludes> Excludes::Parse(const std::vector<std::string>& entries) {
  Excludes excludes;
  for (const std::string& entry : entries) {
    if (entry.find('/') != std::string::npos) {
      std::vector<std::string> components;
      if (std::string problem = PathProblem(entry, components); !problem.empty()) {
        return Status::Error(fmt::format("exclude {:?}: {}", Shown(entry), problem));
      }
      excludes.paths_.push_back(Pattern::Parse(entry).value());
      continue;
    }
    if (std::string problem = NameProblem(entry); !problem.empty()) {
      return Status::Error(fmt::format("exclude {:?}: {}", Shown(entry), problem));
    }
    excludes.names_.push_back(entry);
  }
  return excludes;
}

bool Excludes::Excluded(std::string_view path) const {
  const std::string name(path.substr(path.rfind('/') + 1));
  for (const std::string& pattern : names_) {
    if (ComponentMatches(pattern, name)) return true;
  }
  for (const Pattern& pattern : paths_) {
    if (pattern.Matches(path)) return true;
  }
  return false;
}

}  // namespace vorpel::discovery
