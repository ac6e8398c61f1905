// Fuzzes the reader of MetaQ response header lines: every line of the input,
// with its line ending, as the response reader hands it over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reporters/metaq/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static_cast<void>(vorpel::reporters::metaq::ParseResponseHeader(input));
  while (!input.empty()) {
    size_t end = input.find('\n');
    size_t length = end == std::string_view::npos ? input.size() : end + 1;
    static_cast<void>(vorpel::reporters::metaq::ParseResponseHeader(input.substr(0, length)));
    input.remove_prefix(length);
  }
  return 0;
}
