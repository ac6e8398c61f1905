// Which paths a file-list entry names when its file name is a glob pattern,
// and which of them its excludes take away. A pattern follows the shell's
// rules on each component of the path (`*`, `?`, `[...]`, a leading dot only
// matched by a dot), and a component that is exactly `**` stands for any
// number of directories, none included. Plain values: nothing here keeps
// state beyond the parsed pattern or starts a thread; a parsed Pattern or
// Excludes may be read from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vorpel::discovery {

// Whether a file name is meant as a pattern: it holds `*`, `?` or `[`.
// A name without them names exactly one file, as it always did.
bool IsPattern(std::string_view file_name);

class Pattern {
 public:
  // Takes a pattern only when it is an absolute path of at most 4096 bytes
  // without a NUL byte, whose components are neither empty nor "." or "..",
  // with `**` only as a whole component and every `[` closed. A backslash is
  // an ordinary character; `[*]` names a literal star.
  static Result<Pattern> Parse(std::string_view text);

  // Whether `path` (absolute, no empty, "." or ".." components) is matched.
  bool Matches(std::string_view path) const;

  // Whether `directory` can hold a match or lead to one, so that a directory
  // that appears later is watched too. True for the root and the directories
  // above it on the way to it; false deeper than kMaxDepth below the root,
  // where the walk does not go either.
  bool CanLeadToMatch(std::string_view directory) const;

  // The longest leading directory without pattern characters: the walk
  // starts there. "/" when the first component is already a pattern.
  std::string Root() const;

  const std::string& text() const { return text_; }

  // How far below the root the walk goes (and CanLeadToMatch answers yes).
  static constexpr int kMaxDepth = 32;

  // The walk's view of the pattern. A directory is reached at a set of
  // positions: the indexes of the components that may still match below it.
  using Positions = std::vector<uint16_t>;

  // The positions at the root.
  Positions AtRoot() const;
  // The positions of the directory `name` found in a directory at `at`;
  // empty when it can neither hold a match nor lead to one.
  Positions Enter(const Positions& at, const std::string& name) const;
  // Whether a file `name` in a directory at `at` is a match.
  bool MatchesFile(const Positions& at, const std::string& name) const;
  // When every component at `at` is a plain name, those names: they can be
  // looked up one by one instead of reading the whole directory.
  std::optional<std::vector<std::string>> PlainNames(const Positions& at) const;

 private:
  Pattern() = default;
  void Add(Positions& positions, size_t index) const;
  Positions Walk(const std::vector<std::string>& directories) const;

  std::string text_;
  // Every component; a trailing `**` is kept as `**` followed by `*`, since
  // it names the files at any depth below.
  std::vector<std::string> components_;
  // How many leading components are plain names of directories: the root.
  size_t root_components_ = 0;
};

// The patterns that take matches away again. One with a `/` is an absolute
// path pattern matched against the whole path; one without is matched
// against the file's name only ("*.gz", "debug-*").
class Excludes {
 public:
  Excludes() = default;  // takes nothing away

  // Every entry is checked; an error names the entry and its problem.
  static Result<Excludes> Parse(const std::vector<std::string>& entries);

  bool Excluded(std::string_view path) const;

 private:
  std::vector<Pattern> paths_;
  std::vector<std::string> names_;
};

}  // namespace vorpel::discovery
