#include "core/logfile/event.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorpel::core::logfile {
namespace {

// Bytes that leave the plain copy loop: controls, quote, backslash, the three
// HTML-significant characters, and every byte of 128 or more (UTF-8 check).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at `p` (first byte >= 0x80), or 0 when
// that byte does not begin one. Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < length) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

void AppendUnicodeEscape(std::string& out, unsigned char byte) {
  const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escape, sizeof escape);
}

// Handles the special byte at data[i]; returns how many input bytes it used.
std::size_t AppendSpecial(std::string& out, const unsigned char* data, std::size_t avail,
                          bool tab_as_escape) {
  const unsigned char byte = data[0];
  switch (byte) {
    case '\n':
      out.append("\\n", 2);
      return 1;
    case '\r':
      out.append("\\r", 2);
      return 1;
    case '"':
      out.append("\\\"", 2);
      return 1;
    case '\\':
      out.append("\\\\", 2);
      return 1;
    case '\t':
      if (tab_as_escape) {
        out.append("\\t", 2);
        return 1;
      }
      break;
    default:
      break;
  }
  if (byte < 0x80) {
    AppendUnicodeEscape(out, byte);
    return 1;
  }
  const std::size_t length = Utf8SequenceLength(data, avail);
  if (length == 0) {
    out.append("\\ufffd", 6);
    return 1;
  }
  if (length == 3 && byte == 0xE2 && data[1] == 0x80 && (data[2] == 0xA8 || data[2] == 0xA9)) {
    out.append(data[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    return 3;
  }
  out.append(reinterpret_cast<const char*>(data), length);
  return length;
}

// The first byte at or after `i` that kSpecial names, or `size`. Most of a
// log line is plain text, so it is scanned sixteen bytes at a time.
std::size_t FindSpecial(const unsigned char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  // A signed compare puts every byte of 128 or more below 0x20 as well.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hits = _mm_cmplt_epi8(bytes, below);
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, quote));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, backslash));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, less));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, greater));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, ampersand));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < size && !kSpecial[data[i]]) ++i;
  return i;
}

void AppendDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, bool tab_as_escape) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  while ((i = FindSpecial(data, i, size)) < size) {
    out.append(text.data() + run_start, i - run_start);
    i += AppendSpecial(out, data + i, size - i, tab_as_escape);
    run_start = i;
  }
  out.append(text.data() + run_start, size - run_start);
}

void AppendQuoted(std::string& out, std::string_view text, bool tab_as_escape) {
  out.push_back('"');
  AppendEscaped(out, text, tab_as_escape);
  out.push_back('"');
}

std::string FormatTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  if (millis < 0) {  // before 1970: floor, so the milliseconds stay truncated
    secs -= seconds(1);
    millis += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string stamp = "0000-00-00T00:00:00.000Z";
  AppendDigits(&stamp[0], static_cast<unsigned>(tm.tm_year + 1900), 4);
  AppendDigits(&stamp[5], static_cast<unsigned>(tm.tm_mon + 1), 2);
  AppendDigits(&stamp[8], static_cast<unsigned>(tm.tm_mday), 2);
  AppendDigits(&stamp[11], static_cast<unsigned>(tm.tm_hour), 2);
  AppendDigits(&stamp[14], static_cast<unsigned>(tm.tm_min), 2);
  AppendDigits(&stamp[17], static_cast<unsigned>(tm.tm_sec), 2);
  AppendDigits(&stamp[20], static_cast<unsigned>(millis), 3);
  return stamp;
}

EventOrigin::EventOrigin(std::string host, std::string zarn_ip, std::string file,
                         std::string prod_type, std::string type)
    : host_(std::move(host)),
      zarn_ip_(std::move(zarn_ip)),
      file_(std::move(file)),
      prod_type_(std::move(prod_type)),
      type_(std::move(type)) {
  // The identity texts are escaped like the message: a quote or backslash in
  // a file name must not break the body's JSON.
  head_ = "{\"host\":";
  AppendQuoted(head_, host_);
  head_ += ",\"zarn_ip\":";
  AppendQuoted(head_, zarn_ip_);
  head_ += ",\"file\":";
  AppendQuoted(head_, file_);
  head_ += ",\"tags\":[],\"@version\":" + std::to_string(kEventVersion) + ",\"@timestamp\":\"";
  middle_ = "\",\"prod_type\":";
  AppendQuoted(middle_, prod_type_);
  middle_ += ",\"type\":";
  AppendQuoted(middle_, type_);
  middle_ += ",\"message\":";
}

void EventOrigin::AppendEvent(std::string& out, std::string_view timestamp,
                              std::string_view message) const {
  out += head_;
  AppendEscaped(out, timestamp);
  out += middle_;
  AppendQuoted(out, message);
  out.push_back('}');
}

void Line::MarshalJSONBuf(std::string& out) const {
  if (origin == nullptr) {
    // An event always has an origin once built by NewLine; a default-made one
    // still renders as JSON with empty identity texts.
    static const EventOrigin kNoOrigin("", "", "", "", "");
    kNoOrigin.AppendEvent(out, timestamp, message);
    return;
  }
  origin->AppendEvent(out, timestamp, message);
}

std::string Line::MarshalJSON() const {
  std::string out;
  MarshalJSONBuf(out);
  return out;
}

void MarshalJSONBuf(const Line* line, std::string& out) {
  if (line == nullptr) {
    out += "null";
    return;
  }
  line->MarshalJSONBuf(out);
}

std::string MarshalJSON(const Line* line) {
  std::string out;
  MarshalJSONBuf(line, out);
  return out;
}

std::string_view TrimLineFeeds(std::string_view text) {
  const auto first = text.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

Line NewLine(const EventOrigin& origin, std::string_view text) {
  Line line;
  line.origin = &origin;
  line.message.assign(TrimLineFeeds(text));
  return line;
}

}  // namespace vorpel::core::logfile
