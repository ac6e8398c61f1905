// How the follower opens a file by its name without being turned against the
// host. The agent runs as root, and whoever may write the directory of a
// followed log can put a symbolic link in its place, to a file that only
// root may read: the agent would read that file and ship it. So a symbolic
// link is followed only when root owns it, or the owner of what it leads to
// (the file or directory it resolves to) does; every link met on the way,
// in the directories of the name as in its last part, must pass. Nothing
// here keeps state or starts a thread.
#pragma once

#include <string>

namespace vorpel::tail {

struct OpenedFile {
  int fd = -1;  // open for reading; -1 when not opened
  // Why not: the errno of the failed call, or 0 when a link was refused.
  int error = 0;
  // What refused a link, naming it and the owners; empty otherwise.
  std::string refused;
};

// Opens `path` read-only, close-on-exec, non-blocking, with `extra_flags`.
// The name is resolved here one part at a time, each link checked before it
// is followed; the file reached is opened by its resolved name with no link
// followed, and taken only when it is the file checked (device and inode),
// so that a link put in place meanwhile cannot slip through.
OpenedFile OpenFile(const std::string& path, int extra_flags = 0);

}  // namespace vorpel::tail
