// The rows of the status table, their rates, and their forms: the text table
// for people and the JSON for scripts.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "inspect/inspect.h"
#include "utils/escape.h"

namespace vorpel::inspect {
namespace {

// The counter's growth per second; nothing when it went back.
std::optional<double> Rate(uint64_t before, uint64_t now, double seconds) {
  if (now < before || seconds <= 0) return std::nullopt;
  return static_cast<double>(now - before) / seconds;
}

StatusRow RowOf(const LogFileStats& now, const LogFileStats* before, double seconds) {
  StatusRow row;
  row.file = now.file_name;
  row.state = now.state;
  row.state_reason = now.state_reason;
  if (before != nullptr) {
    row.lines_per_second = Rate(before->lines_read, now.lines_read, seconds);
    row.bytes_per_second = Rate(before->bytes_read, now.bytes_read, seconds);
  }
  if (now.file_size >= 0 && now.offset >= 0)
    row.lag_bytes = std::max<int64_t>(0, now.file_size - now.offset);
  if (now.oldest_unconfirmed_ms >= 0) row.oldest_unconfirmed_ms = now.oldest_unconfirmed_ms;
  row.reporter = now.reporter;
  row.topic = now.topic;
  row.last_error = now.last_error;
  if (now.last_error_age_ms >= 0) row.last_error_age_ms = now.last_error_age_ms;
  return row;
}

// A UTF-8 sequence's length from its first byte.
size_t SequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xe0) return 2;
  if (c < 0xf0) return 3;
  return 4;
}

// One thing the terminal shows of an escaped text: an escape "\xNN" (EscapeText
// writes every "\x" as the start of one) or a character as it is.
struct Glyph {
  std::string_view bytes;
  size_t columns() const { return bytes.starts_with("\\x") ? 4 : 1; }
};

// The glyphs of a text that utils::EscapeText wrote: well-formed UTF-8.
std::vector<Glyph> Glyphs(std::string_view escaped) {
  std::vector<Glyph> glyphs;
  glyphs.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size();) {
    const std::string_view rest = escaped.substr(i);
    const size_t length =
        rest.starts_with("\\x") ? 4 : SequenceLength(static_cast<unsigned char>(rest[0]));
    glyphs.push_back({rest.substr(0, length)});
    i += length;
  }
  return glyphs;
}

std::string Render(const std::vector<Glyph>& glyphs, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += glyphs[i].bytes;
  return text;
}

// The columns a text that EscapeText wrote takes.
size_t Columns(std::string_view escaped) {
  size_t columns = 0;
  for (const Glyph& glyph : Glyphs(escaped)) columns += glyph.columns();
  return columns;
}

// At most `width` columns of an escaped text: the start kept, or the end
// kept, with "..." where the rest was. An escape is never cut in two.
std::string CutEscaped(std::string_view escaped, size_t width, bool keep_end) {
  const std::vector<Glyph> glyphs = Glyphs(escaped);
  size_t columns = 0;
  for (const Glyph& glyph : glyphs) columns += glyph.columns();
  if (columns <= width) return std::string(escaped);
  if (width <= 3) return std::string(width, '.');
  size_t kept = 0;
  for (size_t room = width - 3; kept < glyphs.size(); ++kept) {
    const Glyph& next = glyphs[keep_end ? glyphs.size() - 1 - kept : kept];
    if (next.columns() > room) break;
    room -= next.columns();
  }
  if (keep_end) return "..." + Render(glyphs, glyphs.size() - kept, glyphs.size());
  return Render(glyphs, 0, kept) + "...";
}

// The same for a text from outside, escaped first.
std::string Cut(std::string_view text, size_t width, bool keep_end) {
  return CutEscaped(utils::EscapeText(text), width, keep_end);
}

std::string PadRight(const std::string& text, size_t width) {
  const size_t columns = Columns(text);
  return columns >= width ? text : text + std::string(width - columns, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  const size_t columns = Columns(text);
  return columns >= width ? text : std::string(width - columns, ' ') + text;
}

template <typename T, typename F>
std::string OrDash(const std::optional<T>& value, F format) {
  return value ? format(*value) : "-";
}

std::string Destination(const StatusRow& row) {
  if (row.topic.empty()) return row.reporter.empty() ? "-" : row.reporter;
  return row.reporter + ":" + row.topic;
}

// The last error with how long ago it was; a file not followed says why.
std::string ErrorText(const StatusRow& row) {
  if (!row.last_error.empty()) {
    return row.last_error_age_ms ? FormatAge(*row.last_error_age_ms) + " ago: " + row.last_error
                                 : row.last_error;
  }
  return row.state == core::logfile::kStateFollowing ? "" : row.state_reason;
}

// The decimal form with one decimal below 100 and none above; a unit letter
// per step of `step`.
std::string Scaled(double value, double step, const char* const* units, size_t unit_count) {
  size_t unit = 0;
  while (value >= step * 0.9995 && unit + 1 < unit_count) {
    value /= step;
    ++unit;
  }
  if (unit == 0 && value == std::floor(value)) return fmt::format("{:.0f}{}", value, units[0]);
  if (value < 99.95) return fmt::format("{:.1f}{}", value, units[unit]);
  return fmt::format("{:.0f}{}", value, units[unit]);
}

constexpr size_t kFileWidth = 48;
constexpr size_t kDestinationWidth = 24;
constexpr size_t kNumberWidth = 8;
constexpr size_t kStateWidth = 9;
// Below this the error column still shows a word or two.
constexpr size_t kMinErrorWidth = 12;

}  // namespace

std::vector<StatusRow> MakeRows(const std::vector<LogFileStats>* before,
                                const std::vector<LogFileStats>& now, double seconds) {
  std::map<std::string_view, const LogFileStats*> earlier;
  if (before != nullptr) {
    for (const LogFileStats& s : *before) earlier.emplace(s.file_name, &s);
  }
  std::vector<StatusRow> rows;
  rows.reserve(now.size());
  for (const LogFileStats& s : now) {
    const auto found = earlier.find(s.file_name);
    rows.push_back(RowOf(s, found == earlier.end() ? nullptr : found->second, seconds));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) {
    if (a.lag_bytes.has_value() != b.lag_bytes.has_value()) return a.lag_bytes.has_value();
    if (a.lag_bytes != b.lag_bytes) return *a.lag_bytes > *b.lag_bytes;
    return a.file < b.file;
  });
  return rows;
}

std::string TerminalText(std::string_view text) { return utils::EscapeText(text); }

std::string FitWidth(std::string_view text, size_t width) { return Cut(text, width, false); }

std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "K", "M", "G", "T", "P"};
  return Scaled(bytes, 1024, kUnits, std::size(kUnits));
}

std::string FormatCount(double count) {
  static constexpr const char* kUnits[] = {"", "k", "M", "G"};
  return Scaled(count, 1000, kUnits, std::size(kUnits));
}

std::string FormatAge(int64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", std::max<int64_t>(ms, 0));
  const int64_t s = ms / 1000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

std::string FormatTable(const std::vector<StatusRow>& rows, size_t width) {
  size_t file_width = 4;
  size_t destination_width = 11;
  for (const StatusRow& row : rows) {
    file_width = std::max(file_width, std::min(Columns(TerminalText(row.file)), kFileWidth));
    destination_width = std::max(
        destination_width, std::min(Columns(TerminalText(Destination(row))), kDestinationWidth));
  }
  const size_t fixed = file_width + kStateWidth + 4 * kNumberWidth + destination_width + 7 * 2;
  // A narrow terminal takes its room from the file names first.
  if (width > 0 && fixed + kMinErrorWidth > width) {
    const size_t over = fixed + kMinErrorWidth - width;
    file_width = std::max<size_t>(12, file_width > over ? file_width - over : 0);
  }
  const size_t used = file_width + kStateWidth + 4 * kNumberWidth + destination_width + 7 * 2;
  const size_t error_width = width == 0 ? 0 : (width > used ? width - used : 0);

  auto line = [&](const std::string& file, const std::string& state, const std::string& lines,
                  const std::string& bytes, const std::string& lag, const std::string& oldest,
                  const std::string& destination, const std::string& error) {
    std::string text = PadRight(Cut(file, file_width, true), file_width) + "  " +
                       PadRight(Cut(state, kStateWidth, false), kStateWidth) + "  " +
                       PadLeft(lines, kNumberWidth) + "  " + PadLeft(bytes, kNumberWidth) + "  " +
                       PadLeft(lag, kNumberWidth) + "  " + PadLeft(oldest, kNumberWidth) + "  " +
                       PadRight(Cut(destination, destination_width, false), destination_width) +
                       "  " + (width == 0 ? TerminalText(error) : Cut(error, error_width, false));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Wider than the terminal even with the error cut: a wrapped line would
    // break the columns of every line below it.
    return (width == 0 ? text : CutEscaped(text, width, false)) + "\n";
  };
  std::string table =
      line("FILE", "STATE", "LINES/S", "BYTES/S", "LAG", "OLDEST", "DESTINATION", "LAST ERROR");
  for (const StatusRow& row : rows) {
    table +=
        line(row.file, row.state, OrDash(row.lines_per_second, FormatCount),
             OrDash(row.bytes_per_second, FormatBytes),
             OrDash(row.lag_bytes, [](int64_t v) { return FormatBytes(static_cast<double>(v)); }),
             OrDash(row.oldest_unconfirmed_ms, FormatAge), Destination(row), ErrorText(row));
  }
  return table;
}

std::string FormatJson(const std::vector<StatusRow>& rows, const std::string& agent_url) {
  auto number = [](const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  auto seconds = [](const std::optional<int64_t>& ms) {
    return ms ? nlohmann::json(static_cast<double>(*ms) / 1000) : nlohmann::json(nullptr);
  };
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const StatusRow& row : rows) {
    files.push_back({{"file_name", row.file},
                     {"state", row.state},
                     {"state_reason", row.state_reason},
                     {"lines_per_second", number(row.lines_per_second)},
                     {"bytes_per_second", number(row.bytes_per_second)},
                     {"lag_bytes", number(row.lag_bytes)},
                     {"oldest_unconfirmed_seconds", seconds(row.oldest_unconfirmed_ms)},
                     {"reporter", row.reporter},
                     {"topic", row.topic},
                     {"last_error", row.last_error},
                     {"last_error_age_seconds", seconds(row.last_error_age_ms)}});
  }
  const nlohmann::ordered_json document = {{"agent", agent_url}, {"files", std::move(files)}};
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace vorpel::inspect
