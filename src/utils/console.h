// Where the agent's own notices go: the console copy of the diagnostic log,
// "print log to ...", "listening debug: ...", the old-log listing of the log
// rotation and the file follower's notices. Standard output may carry the
// stdout reporter's batches, so a consumer of that stream can have the
// notices sent to standard error instead, or nowhere ("console_log").
// The target is set at start-up, before any other thread starts. No threads.
#pragma once

#include <optional>
#include <string_view>

namespace vorpel::utils {

enum class ConsoleTarget { kStdout, kStderr, kOff };

// "stdout" (also the empty text), "stderr" or "off"; nullopt for anything else.
std::optional<ConsoleTarget> ParseConsoleTarget(std::string_view text);

void SetConsoleTarget(ConsoleTarget target);
ConsoleTarget CurrentConsoleTarget();

// Writes the text whole to the console target: on standard output under the
// output lock, so that it never lands inside a batch another thread is
// printing, and dropped there once a stop has abandoned standard output.
void PrintNotice(std::string_view text);

}  // namespace vorpel::utils
