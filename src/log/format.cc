/*
 * Turns a log record into one line of text by splitting the format at each '%' and replacing the
 * code letter that follows. Local date and time texts come from one process-wide cache, rebuilt
 * when a record's second differs from the cached one. One mutex covers both the rebuild and the
 * copying, so concurrent callers take turns.
 */
#include <fmt/format.h>

#include <ctime>
#include <mutex>

#include "log/log.h"

namespace vorpel::log {
namespace {

// Time texts of the last second formatted, shared by every caller of
// FormatLogRecord so that a busy file writer formats the time once a second.
struct FormatCache {
  std::mutex mu;
  // No real record has this second, so the first call always fills the texts.
  int64_t last_update_seconds = INT64_MIN;
  std::string short_time;  // "15:04"
  std::string short_date;  // "01/02/06"
  std::string long_time;   // "15:04:05 MST"
  std::string long_date;   // "2006/01/02"
};

FormatCache& Cache() {
  static FormatCache* cache =
      new FormatCache();  // never destroyed: writer threads may outlive statics
  return *cache;
}

// The caller must hold cache.mu, since the strings are replaced in place.
void Refresh(FormatCache& cache, std::time_t second) {
  std::tm t{};
  localtime_r(&second, &t);
  int year = t.tm_year + 1900;
  cache.short_time = fmt::format("{:02d}:{:02d}", t.tm_hour, t.tm_min);
  cache.short_date = fmt::format("{:02d}/{:02d}/{:02d}", t.tm_mon + 1, t.tm_mday, year % 100);
  cache.long_time = fmt::format("{:02d}:{:02d}:{:02d} {}", t.tm_hour, t.tm_min, t.tm_sec,
                                t.tm_zone != nullptr ? t.tm_zone : "");
  cache.long_date = fmt::format("{:04d}/{:02d}/{:02d}", year, t.tm_mon + 1, t.tm_mday);
  cache.last_update_seconds = second;
}

}  // namespace

std::string FormatLogRecord(std::string_view format, const LogRecord* record) {
  if (record == nullptr) return "<nil>";
  if (format.empty()) return "";

  FormatCache& cache = Cache();
  // Held until return because the appends below read the cached strings.
  std::lock_guard lock(cache.mu);
  std::time_t second = std::chrono::system_clock::to_time_t(record->created);
  // Tests for a difference, not for a later time, so a record older than the previous one still
  // gets its own time.
  if (second != cache.last_update_seconds) Refresh(cache, second);

  std::string out;
  out.reserve(format.size() + record->message.size() + 48);
  size_t percent = format.find('%');
  // Without any '%', substr(0, npos) copies the whole format and the loop is skipped.
  out.append(format.substr(0, percent));
  while (percent != std::string_view::npos) {
    size_t next = format.find('%', percent + 1);
    // A piece runs from the code letter up to the next '%': "[%D %T]" gives "D " and "T]" after
    // the literal "[".
    std::string_view piece = format.substr(
        percent + 1, next == std::string_view::npos ? std::string_view::npos : next - percent - 1);
    percent = next;
    // "%%" or a final '%' leaves an empty piece, on which front() would be undefined.
    if (piece.empty()) continue;
    switch (piece.front()) {
      case 'D':
        out.append(cache.long_date);
        break;
      case 'T':
        out.append(cache.long_time);
        break;
      case 'd':
        out.append(cache.short_date);
        break;
      case 't':
        out.append(cache.short_time);
        break;
      case 'L':
        out.append(LevelLabel(record->level));
        break;
      case 'S':
        out.append(record->source);
        break;
      case 'M':
        out.append(record->message);
        break;
      default:
        break;  // an unknown code writes nothing
    }
    out.append(piece.substr(1));
  }
  out.push_back('\n');
  return out;
}

}  // namespace vorpel::log
