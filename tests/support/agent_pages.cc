/*
 * Polls the agent's debug page over HTTP, sizing the file anew each round, until the offset shown
 * for it equals that size.
 */
#include "support/agent_pages.h"

#include <httplib.h>

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace vorpel::testing {
namespace {

// The offset /debug/pipelines shows for `name`; -1 when it shows none.
int64_t ShownOffset(int port, const std::string& name) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  auto res = client.Get("/debug/pipelines");
  if (!res || res->status != 200) return -1;
  // Malformed JSON comes back as a discarded value instead of an exception, and the array check
  // below turns it into -1.
  const auto pipelines = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (!pipelines.is_array()) return -1;
  for (const auto& file : pipelines) {
    if (file.value("file_name", "") == name) return file.value("offset", int64_t{-1});
  }
  return -1;
}

}  // namespace

bool WaitForFollowing(int port, const std::filesystem::path& path, const std::string& name,
                      std::chrono::seconds deadline) {
  const std::string shown = name.empty() ? path.string() : name;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // No file has size -1, so a failed request just leads to another round; the deadline is not
    // checked during a request.
    if (!error && ShownOffset(port, shown) == static_cast<int64_t>(size)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace vorpel::testing
