// The agent's client of the configuration service: one HTTP GET of an endpoint
// with the host name, user and token in the query. Blocks its caller for at
// most 5 seconds; starts no threads of its own. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace vorpel::core::http {

// The largest body taken from the configuration service. A list of 100,000
// files is about 30 MB; anything much larger is a fault of the service, and
// reading it would only take memory.
inline constexpr size_t kMaxConfigBodyBytes = 64 << 20;

// GETs endpoint?host=...&user=...&token=... (each value percent-encoded) and
// returns the complete, non-empty body of a 200 answer. Errors:
//   the transfer's own failure (connection, time-out, protocol), naming the
//     address without its query;
//   "server api failed with status code: %d" for any final status but 200;
//   the failure to read the body of a 200 answer, among them a body larger
//     than max_body_bytes (refused from its Content-Length before it is read
//     where the service sends one);
//   "server response nothing" for an empty 200 body.
// Each failure is also logged at error level. Neither the error nor any log
// line contains the token.
Result<std::string> GetConfigFromServer(std::string_view endpoint, std::string_view hostname,
                                        std::string_view user, std::string_view token,
                                        size_t max_body_bytes = kMaxConfigBodyBytes);

// The address with its query and fragment removed, safe to show.
std::string RedactUrl(std::string_view url);

// `text` with the token replaced by "***" wherever it shows in a form the
// service may echo it in: as read, as sent in the query (percent-encoded,
// with either case of hex digits) and as a JSON text writes it. For errors
// that quote what the service answered.
std::string HideToken(std::string text, std::string_view token);

}  // namespace vorpel::core::http
