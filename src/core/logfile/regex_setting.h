// Decoding of the "regex" setting: the start-line pattern of multi-line
// records, written in base64 with the URL-safe alphabet and "=" padding.
// Plain functions; no threads.
#pragma once

#include <string>
#include <string_view>

#include "utils/status.h"

namespace vorpel::core::logfile {

struct DecodedRegex {
  // The decoded bytes; on failure, those of the complete four-character
  // groups before the fault.
  std::string pattern;
  // OK, or "illegal base64 data at input byte N" (N counts every input byte).
  Status status;
};

// URL-safe base64 ("-" and "_" for "+" and "/") with padding; line feeds and
// carriage returns in the text are skipped.
DecodedRegex DecodeRegexSetting(std::string_view encoded);

}  // namespace vorpel::core::logfile
