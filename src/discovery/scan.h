// Finding the files a pattern matches on disk, and the directories to watch
// so that later matches are seen as they appear. The walk starts at the
// pattern's root, reads a directory once, matches every name before it looks
// at the file (so a directory of many names costs one pass and a look at the
// matches only), and never follows a symbolic link to a directory: no loop,
// and no link planted in a watched tree can lead the walk elsewhere. Plain
// function: it runs on the caller's thread and starts none.
#pragma once

#include <string>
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
  // Pattern::kMaxDepth below the root, or one that could not be read); empty
  // when the walk saw everything that can match.
  std::string cut;
};

ScanResult Scan(const Pattern& pattern, const Excludes& excludes);

}  // namespace vorpel::discovery
