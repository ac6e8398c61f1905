#include "utils/escape.h"

namespace vorpel::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

bool IsContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence of two to four bytes at the start
// of `s`, or 0. The ranges of the second byte are those that leave out
// overlong forms, surrogates and code points above U+10FFFF.
size_t SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < low || b1 > high) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(s[i]))) return 0;
  }
  return len;
}

// U+0080 to U+009F, encoded C2 80 to C2 9F: some terminals act on them as
// they do on ESC sequences.
bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsPlain(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\\' && !text.substr(i + 1).starts_with('x')) {
      out += '\\';
      ++i;
    } else if (c < 0x80) {  // a control, DEL, or a backslash before "x"
      AppendEscaped(out, c);
      ++i;
    } else {
      const size_t len = SequenceLength(text.substr(i));
      const std::string_view sequence = text.substr(i, len == 0 ? 1 : len);
      if (len == 0 || IsC1Control(sequence)) {
        for (unsigned char byte : sequence) AppendEscaped(out, byte);
      } else {
        out.append(sequence);
      }
      i += sequence.size();
    }
  }
  return out;
}

}  // namespace vorpel::utils
