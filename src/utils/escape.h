// Text that came from outside (file names from disk, error texts of other
// programs) made safe to write where a reader takes bytes as markup: a log
// line, a terminal, a metrics label. Pure functions; no threads.
#pragma once

#include <string>
#include <string_view>

namespace vorpel::utils {

// `text` with every byte that could end a line, move a terminal's cursor or
// make the output invalid UTF-8 written as "\xNN" (two lowercase hex digits):
// the C0 controls (line feed included), DEL, the C1 controls U+0080 to
// U+009F (as their two bytes) and each byte that does not belong to a
// well-formed UTF-8 sequence (overlong forms, surrogates and code points above
// U+10FFFF are not well formed). Well-formed UTF-8 passes unchanged.
//
// A backslash followed by "x" is written "\x5c", so every "\x" in the result
// starts an escape: a name holding the four characters \x0a reads
// "\x5cx0a", never the same as a name holding a line feed. Any other
// backslash stays as it is, so regular expressions and JSON texts in messages
// read as they were written.
std::string EscapeText(std::string_view text);

}  // namespace vorpel::utils
