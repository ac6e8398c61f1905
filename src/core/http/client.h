// The agent's client of the configuration service: one HTTP GET of an endpoint
// with the host name, user and token in the query. Blocks its caller for at
// most 5 seconds; starts no threads of its own. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "utils/status.h"

namespace vorpel::core::http {

// GETs endpoint?host=...&user=...&token=... (each value percent-encoded) and
// returns the complete, non-empty body of a 200 answer. Errors:
//   the transfer's own failure (connection, time-out, protocol), naming the
//     address without its query;
//   "server api failed with status code: %d" for any final status but 200;
//   the failure to read the body of a 200 answer;
//   "server response nothing" for an empty 200 body.
// Each failure is also logged at error level. Neither the error nor any log
// line contains the token.
Result<std::string> GetConfigFromServer(std::string_view endpoint, std::string_view hostname,
                                        std::string_view user, std::string_view token);

// The address with its query and fragment removed, safe to show.
std::string RedactUrl(std::string_view url);

}  // namespace vorpel::core::http
