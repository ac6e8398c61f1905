// Small process helpers: Sysexec runs a command line through a login shell and
// collects what it printed. Each call blocks its caller until the shell has
// exited; no threads are started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vorpel::utils {

struct ExecOutput {
  std::string output;  // stdout and stderr together, trimmed of surrounding white space
  Status status;       // non-zero exit, death by a signal, or failure to start
};

// Joins command and args with single blanks and runs the text as
// /bin/bash -l -c <text>. The output is kept even when the run failed.
// The shell starts with stdin on /dev/null, default signal dispositions and
// an empty signal mask, whatever the calling thread has blocked.
ExecOutput Sysexec(std::string_view command, const std::vector<std::string>& args = {});

// Removes leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

}  // namespace vorpel::utils
