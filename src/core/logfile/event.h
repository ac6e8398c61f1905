// Events and their JSON form: one `Line` per line or multi-line record, and
// the JSON escaping shared by the event encoder and the MetaQ batch form.
// Plain values; an event belongs to the transfer thread of its pipeline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorpel::core::logfile {

// Separator written between two events of a batch.
inline constexpr char kComma = ',';
// The "@version" every event carries.
inline constexpr int kEventVersion = 301;

// Appends `text` JSON-escaped, without the surrounding quotes: line feed and
// carriage return as \n and \r, quote and backslash with a backslash, other
// control bytes and "<", ">", "&" as \u00XX, each byte that does not begin a
// valid UTF-8 sequence as \ufffd, U+2028 and U+2029 as \u2028 and \u2029.
// With `tab_as_escape` the tab is written \t (the common JSON string form)
// rather than \u0009 (the event message form).
void AppendEscaped(std::string& out, std::string_view text, bool tab_as_escape = false);

// `text` between double quotes, escaped as above.
void AppendQuoted(std::string& out, std::string_view text, bool tab_as_escape = false);

// The flush time as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated.
std::string FormatTimestamp(std::chrono::system_clock::time_point when);

// Where events come from: the same for every event of one followed file.
// The fixed parts of the JSON form are rendered once here, so that encoding an
// event costs one escaping pass over its message.
class EventOrigin {
 public:
  EventOrigin(std::string host, std::string zarn_ip, std::string file, std::string prod_type,
              std::string type);

  const std::string& host() const { return host_; }
  const std::string& zarn_ip() const { return zarn_ip_; }
  const std::string& file() const { return file_; }
  const std::string& prod_type() const { return prod_type_; }
  const std::string& type() const { return type_; }

  // Appends one event's JSON form.
  void AppendEvent(std::string& out, std::string_view timestamp, std::string_view message) const;
  // Bytes of that form besides the time stamp and the escaped message.
  std::size_t FixedSize() const { return head_.size() + middle_.size() + 3; }

 private:
  std::string host_, zarn_ip_, file_, prod_type_, type_;
  std::string head_;    // from "{" up to the opening quote of "@timestamp"
  std::string middle_;  // from the closing quote of "@timestamp" up to "message":
};

// One event. Host, ZarnIP, File, ProdType and Type come from its origin, Tags
// is always empty and Version always 301; only Timestamp and Message vary.
struct Line {
  const EventOrigin* origin = nullptr;
  std::string timestamp;  // empty until its batch is encoded
  std::string message;

  // Appends the event's JSON form.
  void MarshalJSONBuf(std::string& out) const;
  std::string MarshalJSON() const;
};

// The same for a possibly missing event: "null" when there is none.
void MarshalJSONBuf(const Line* line, std::string& out);
std::string MarshalJSON(const Line* line);

// The event's message: `text` without the line feeds at its start and end.
std::string_view TrimLineFeeds(std::string_view text);

// Builds an event from a line taken from the tailer.
Line NewLine(const EventOrigin& origin, std::string_view text);

}  // namespace vorpel::core::logfile
