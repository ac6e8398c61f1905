// Test support for end-to-end tests: what a running agent's control listener
// on 127.0.0.1 shows of its pipelines. Plain calls on the caller's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace vorpel::testing {

// Waits until the agent listening on `port` shows the pipeline named `name`
// (`path` itself when empty) read to `path`'s end, for up to `deadline`.
bool WaitForFollowing(int port, const std::filesystem::path& path, const std::string& name = "",
                      std::chrono::seconds deadline = std::chrono::seconds(20));

}  // namespace vorpel::testing
