/*
 * Appends log records to a file, with rotation by size. LogWrite hands a record to the queue,
 * whose first callback, WriteRecord, rotates if the limit is reached and then appends; the second
 * callback closes the descriptor. A failed append drops the descriptor, counts the record as lost
 * and leaves the next record to open the name again, while a failed rotation returns false to the
 * queue. The callbacks share fd_, the byte count, the lost count and the mark of a torn line, and
 * take no lock around them here.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "log/log.h"
#include "utils/console.h"
#include "utils/escape.h"

namespace vorpel::log {
namespace {

// MoveAside writes this suffix and PruneOldLogs searches for it, so files under a former suffix
// would no longer be pruned.
constexpr std::string_view kOldLogSuffix = ".oldlog";

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// The file name as a double-quoted text with backslash escapes, so that a
// name holding blanks or control characters reads unambiguously.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up are not below 0x20, so UTF-8 names pass through
  // unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // The remaining control characters take two hex digits: the escape character becomes
        // "\x1b".
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Short writes are continued and interrupted ones retried. Any other error is dropped, and a
// result of 0 ends the loop so that it cannot spin.
void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ReportFailure(const std::string& filename, std::string_view error) {
  WriteFd(STDERR_FILENO, fmt::format("FileLogWriter({}): {}\n", Quote(filename), error));
}

void ReportRecovery(const std::string& filename, int64_t lost) {
  WriteFd(STDERR_FILENO, fmt::format("FileLogWriter({}): writing again, records lost: {}\n",
                                     Quote(filename), lost));
}

// O_APPEND puts each write at the current end of the file, even when another process writes to it
// too. The mode is still narrowed by the umask.
Result<int> OpenAppend(const std::string& filename) {
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Status::Error(fmt::format("open {}: {}", filename, ErrnoText(errno)));
  return fd;
}

// lstat does not follow links, so a dangling link counts as existing and MoveAside will not rename
// over it.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The directory part of a path: "." for a bare name, "/" for a name at the root.
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Repeated slashes are dropped as well: "/var/log//app.log" gives "/var/log". For "/app.log"
  // nothing but the slash is left, hence npos and "/".
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string DateTimeText(std::chrono::system_clock::time_point when) {
  std::time_t second = std::chrono::system_clock::to_time_t(when);
  std::tm t{};
  localtime_r(&second, &t);
  // tm_year counts from 1900 and tm_mon from 0, so March, held as 2, prints as 03.
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

// Takes ownership of an open descriptor; the queue's second callback closes it, unless a failed
// append or rotation already has.
FileLogWriter::FileLogWriter(std::string filename, Options options, int fd)
    : filename_(std::move(filename)),
      options_(std::move(options)),
      fd_(fd),
      queue_([this](const LogRecord& record) { return WriteRecord(record); },
             [this] {
               if (fd_ >= 0) ::close(fd_);
               fd_ = -1;
             }) {}

FileLogWriter::~FileLogWriter() { Close(); }

void FileLogWriter::Close() { queue_.Close(); }

void FileLogWriter::LogWrite(const LogRecord& record) { queue_.Offer(record); }

bool FileLogWriter::WriteRecord(const LogRecord& record) {
  // The test comes before the write, so a record is not split between files and the limit can be
  // passed by one record. With maxsize 1000 and 990 bytes counted, a 50-byte record brings the
  // count to 1040, and the next one rotates.
  if (options_.maxsize > 0 && maxsize_cursize_ >= options_.maxsize) {
    Status rotated = Rotate();
    if (!rotated.ok()) {
      ReportFailure(filename_, rotated.message());
      return false;
    }
  }
  Status written = Append(FormatLogRecord(kFormat, record));
  if (!written.ok()) {
    // A full disk fails every record: one notice per run keeps standard
    // error readable.
    if (lost_ == 0) ReportFailure(filename_, written.message());
    ++lost_;
    return true;
  }
  // The first success after a run of failures reports the count and resets it, so a later run gets
  // its own notice.
  if (lost_ > 0) {
    ReportRecovery(filename_, lost_);
    lost_ = 0;
  }
  return true;
}

// After a failed write the descriptor is closed, and the next call opens the
// name again, so that a log moved away or a link pointed elsewhere to free
// space is followed. Retrying once per record needs no timer and cannot spin.
Status FileLogWriter::Append(std::string_view text) {
  if (fd_ < 0) {
    Result<int> fd = OpenAppend(filename_);
    if (!fd.ok()) return fd.status();
    fd_ = *fd;
  }
  std::string after_fragment;
  // The last failed write left part of a line in this file, so a newline goes first to keep the
  // new record off the fragment. The identity is compared because the name may now lead to another
  // file, which needs no such newline.
  if (torn_.has_value() && Identify(fd_) == torn_) {
    after_fragment = "\n";
    after_fragment += text;
    text = after_fragment;
  }
  // `text` stays whole while `rest` shrinks, so their difference in size is the number of bytes
  // written.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, because fstat and close may overwrite it.
      int error = errno;
      size_t written = text.size() - rest.size();
      // The mark is set before the close, as Identify needs the open descriptor. If nothing was
      // written, an earlier mark stands; if the last byte written was a newline, no fragment is
      // left and the mark is cleared.
      if (written > 0) torn_ = text[written - 1] == '\n' ? std::nullopt : Identify(fd_);
      ::close(fd_);
      fd_ = -1;
      return Status::Error(fmt::format("write {}: {}", filename_, ErrnoText(error)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
    maxsize_cursize_ += n;
  }
  torn_.reset();
  return Status::OK();
}

// Device and inode together name a file whatever its path, so a renamed or replaced log is told
// apart.
std::optional<FileLogWriter::FileId> FileLogWriter::Identify(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Without options_.rotate the same file is opened again and just the count restarts, so it keeps
// growing. On failure the count is left alone, so another record would try the rotation again.
Status FileLogWriter::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (options_.rotate && Exists(filename_)) {
    Status moved = MoveAside();
    if (!moved.ok()) return moved;
    if (options_.keep_old > 0) PruneOldLogs();
  }
  Result<int> fd = OpenAppend(filename_);
  if (!fd.ok()) return fd.status();
  fd_ = *fd;
  maxsize_cursize_ = 0;
  return Status::OK();
}

// Two rotations within one second would get the same dated name; a numbered
// name keeps the earlier file instead of renaming over it.
Status FileLogWriter::MoveAside() {
  std::string base = filename_ + "." + DateTimeText(options_.clock());
  std::string target = base + std::string(kOldLogSuffix);
  // rename() silently replaces its target, so a free name is sought first: "base.oldlog", then
  // "base.1.oldlog", then "base.2.oldlog".
  for (int n = 1; Exists(target); ++n) {
    target = fmt::format("{}.{}{}", base, n, kOldLogSuffix);
  }
  if (::rename(filename_.c_str(), target.c_str()) != 0) {
    return Status::Error(
        fmt::format("Rotate: rename {} {}: {}\n", filename_, target, ErrnoText(errno)));
  }
  return Status::OK();
}

// Every ".oldlog" file of the directory counts, whichever log it came from.
void FileLogWriter::PruneOldLogs() const {
  std::string dir = DirName(filename_);
  Result<std::vector<std::string>> logs = ListLogs(dir, kOldLogSuffix);
  // A failed listing gives no names, so it is shown in the notice and nothing is deleted.
  std::vector<std::string> names = logs.ok() ? *logs : std::vector<std::string>();
  std::vector<std::string> shown;
  for (const std::string& name : names) shown.push_back(utils::EscapeText(name));
  utils::PrintNotice(fmt::format("oldlogs: '[{}]', err: {}\n", fmt::join(shown, " "),
                                 logs.ok() ? "<nil>" : utils::EscapeText(logs.message())));
  if (static_cast<int64_t>(names.size()) <= options_.keep_old) return;
  // ListLogs puts the oldest first, so the deletions start there: with 7 files and keep_old 5, the
  // first 2 go. Rotate calls this with keep_old above 0, which the cast relies on.
  size_t excess = names.size() - static_cast<size_t>(options_.keep_old);
  for (size_t i = 0; i < excess; ++i) {
    ::unlink((dir + "/" + names[i]).c_str());  // a file that cannot be deleted is left
  }
}

// Opens the file before building the writer, so a name that cannot be opened is reported on
// standard error and gives nullptr.
std::unique_ptr<FileLogWriter> NewFileLogWriter(const std::string& filename,
                                                FileLogWriter::Options options) {
  Result<int> fd = OpenAppend(filename);
  if (!fd.ok()) {
    ReportFailure(filename, fd.message());
    return nullptr;
  }
  return std::unique_ptr<FileLogWriter>(new FileLogWriter(filename, std::move(options), *fd));
}

// Returns bare names without the directory, oldest first; PruneOldLogs depends on that order and
// adds the directory itself.
Result<std::vector<std::string>> ListLogs(const std::string& dir, std::string_view suffix) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return Status::Error(fmt::format("open {}: {}", dir, ErrnoText(errno)));
  struct Entry {
    std::string name;
    timespec mtime;
  };
  std::vector<Entry> entries;
  while (dirent* d = ::readdir(stream)) {
    std::string_view name = d->d_name;
    if (!name.ends_with(suffix)) continue;
    struct stat st;
    // Entries removed since the directory was read are skipped.
    if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Directories are left out. The stat does not follow links, so a link to a directory is still
    // listed, under the link's own time.
    if (S_ISDIR(st.st_mode)) continue;
    entries.push_back({std::string(name), st.st_mtim});
  }
  ::closedir(stream);
  // A rename keeps the modification time, so rotated logs sort by their last write. The name
  // settles equal times, which keeps the order definite.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

}  // namespace vorpel::log
