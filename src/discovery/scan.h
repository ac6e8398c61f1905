// Finding the files a pattern matches on disk, and the directories to watch
// so that later matches are seen as they appear. The walk starts at the
// pattern's root, reads a directory once, matches every name before it looks
// at the file (so a directory of many names costs one pass and a look at the
// matches only), and never follows a symbolic link to a directory below the
// root: no loop, and no link planted in a watched tree can lead the walk
// elsewhere. The root itself is reached by the rule the follower applies to
// links (tail/open_file.h): a link on the way is followed only when root or
// the owner of its target owns it. Plain function: it runs on the caller's
// thread and starts none.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery/pattern.h"

namespace vorpel::discovery {

struct ScanResult {
  // The matching regular files and symbolic links to regular files (the
  // follower's own checks decide about a link when it opens it), sorted.
  // Directories, FIFOs, sockets and devices are never matches.
  std::vector<std::string> files;
  // Every directory walked: each can hold a match or lead to one. Sorted;
  // empty when the root is missing or no directory.
  std::vector<std::string> directories;
  // Why part of the tree was left out (the first directory deeper than
  // Pattern::kMaxDepth below the root, one that could not be read, or a root
  // reached through a link the rule refuses); empty when the walk saw
  // everything that can match.
  std::string cut;
  // How many directories were read from the disk, rather than taken from
  // the memory.
  size_t directories_read = 0;
};

// What one walk read of the directories it walked, for the next walk of the
// same pattern: a directory whose modification and change times are what
// they were is not read again, and only the names that counted last time
// (matches, and directories that can lead to one) are looked at. Adding,
// removing or renaming a name changes both times, so a directory of many
// names costs a look at its times and at its matches.
// A listing is kept only when the directory's times were at least `settle`
// old when it was read: times are kept in clock ticks, and a change within
// the same tick as the reading would not show.
struct ScanMemory {
  struct Listing {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    std::vector<std::pair<std::string, unsigned char>> names;  // with their dirent type
  };
  std::unordered_map<std::string, Listing> listings;  // by directory path
  std::chrono::nanoseconds settle = std::chrono::seconds(1);
};

// With `memory`, directories it holds unchanged are not read, and it holds
// what this walk read afterwards.
ScanResult Scan(const Pattern& pattern, const Excludes& excludes, ScanMemory* memory = nullptr);

}  // namespace vorpel::discovery
