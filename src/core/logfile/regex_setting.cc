/*
 * Turns base64 text into bytes in one pass. DecodeRegexSetting collects four characters at a time,
 * looks each up in a table built at compile time and passes their 6-bit values to AppendGroup. A
 * fault ends the pass with a byte position in the status, and the bytes decoded so far stay in the
 * result.
 */
#include "core/logfile/regex_setting.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vorpel::core::logfile {
namespace {

// Real table values run from 0 to 63, so this cannot be taken for one; "=" has it too.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> kDecodeMap = [] {
  std::array<uint8_t, 256> map{};
  map.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

Status IllegalAt(std::size_t position) {
  return Status::Error(fmt::format("illegal base64 data at input byte {}", position));
}

// Packs the values into 24 bits and writes count - 1 bytes. "QQ==" gives 16, 16, 0, 0 with count
// 2: value is 0x410000, so the single byte is 0x41, "A". Leftover low bits are dropped unchecked.
void AppendGroup(std::string& out, const uint8_t (&sextets)[4], int count) {
  const uint32_t value = (uint32_t{sextets[0]} << 18) | (uint32_t{sextets[1]} << 12) |
                         (uint32_t{sextets[2]} << 6) | uint32_t{sextets[3]};
  out.push_back(static_cast<char>(value >> 16));
  if (count > 2) out.push_back(static_cast<char>((value >> 8) & 0xFF));
  if (count > 3) out.push_back(static_cast<char>(value & 0xFF));
}

std::size_t SkipLineBreaks(std::string_view text, std::size_t at) {
  while (at < text.size() && IsLineBreak(text[at])) ++at;
  return at;
}

}  // namespace

DecodedRegex DecodeRegexSetting(std::string_view text) {
  DecodedRegex result;
  std::size_t at = 0;
  for (;;) {
    uint8_t sextets[4] = {0, 0, 0, 0};
    int count = 0;
    while (count < 4) {
      at = SkipLineBreaks(text, at);
      if (at == text.size()) {
        // Input ends inside a group: with padding required, that is a fault
        // at the group's first character.
        if (count != 0) result.status = IllegalAt(at - static_cast<std::size_t>(count));
        return result;
      }
      const char c = text[at++];
      const uint8_t value = kDecodeMap[static_cast<unsigned char>(c)];
      if (value != kInvalid) {
        sextets[count++] = value;
        continue;
      }
      // One character holds 6 bits, less than a byte, so padding can start only at a group's third
      // or fourth place.
      if (c != '=' || count < 2) {
        result.status = IllegalAt(at - 1);
        return result;
      }
      if (count == 2) {  // "xx==": the second "=" must follow
        at = SkipLineBreaks(text, at);
        if (at == text.size()) {
          result.status = IllegalAt(at);
          return result;
        }
        if (text[at] != '=') {
          result.status = IllegalAt(at);
          return result;
        }
        ++at;
      }
      AppendGroup(result.pattern, sextets, count);
      at = SkipLineBreaks(text, at);
      if (at < text.size()) result.status = IllegalAt(at);  // nothing may follow the padding
      return result;
    }
    AppendGroup(result.pattern, sextets, 4);
  }
}

}  // namespace vorpel::core::logfile
