// Fuzzes the reading of the "params" form field of the reload route and its
// JSON: the input is split into a content type, a request target and a body.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/control.h"

namespace {

// The part of `input` up to the next NUL byte, which is consumed.
std::string NextPart(std::string_view& input) {
  size_t end = input.find('\0');
  std::string part(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  httplib::Request req;
  req.method = "POST";
  req.headers.emplace("Content-Type", NextPart(input));
  req.target = NextPart(input);
  req.body = std::string(input);
  std::string params = vorpel::core::http::FormValue(req, "params");
  static_cast<void>(vorpel::core::http::ParseParams(params));
  return 0;
}
