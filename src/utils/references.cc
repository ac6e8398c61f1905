/*
 * Answers lookups by scanning the texts in the order Add received them. Has and Written start from
 * a place in the settings, while Scrub starts from a finished message and looks for the values
 * themselves. Scrub words its replacements through ReferenceShown, which callers can also apply to
 * Written's result.
 */
#include "utils/references.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace vorpel::utils {

void ReferencedTexts::Add(std::string setting, std::vector<std::string> path, std::string written,
                          std::string value) {
  texts_.push_back({std::move(setting), std::move(path), std::move(written), std::move(value)});
}

bool ReferencedTexts::Has(std::string_view setting) const {
  return std::any_of(texts_.begin(), texts_.end(),
                     [&](const Text& text) { return text.setting == setting; });
}

const std::string* ReferencedTexts::Written(std::string_view setting,
                                            std::string_view member) const {
  // The returned pointer aims into texts_, so a later Add may leave it dangling. Only a path of
  // one step is matched by member: {"a", "[0]"} is passed over here, though Has counts it.
  for (const Text& text : texts_) {
    if (text.setting != setting) continue;
    const bool own = member.empty() && text.path.empty();
    if (own || (text.path.size() == 1 && text.path[0] == member)) return &text.written;
  }
  return nullptr;
}

std::string ReferencedTexts::Scrub(std::string_view text) const {
  // One pass from the left, taking the longest value that starts at each
  // place, so that a value inside another, or inside what was put in, is
  // never replaced.
  std::string scrubbed;
  for (size_t at = 0; at < text.size();) {
    const Text* found = nullptr;
    for (const Text& referenced : texts_) {
      const std::string& value = referenced.value;
      // An empty value would match everywhere without moving `at` forward. With values "ab" and
      // "abc", the text "xabcd" becomes x, the wording for "abc", then d.
      if (value.empty() || (found != nullptr && value.size() <= found->value.size())) continue;
      if (text.compare(at, value.size(), value) == 0) found = &referenced;
    }
    if (found == nullptr) {
      scrubbed.push_back(text[at++]);
      continue;
    }
    scrubbed += ReferenceShown(found->written);
    at += found->value.size();
  }
  return scrubbed;
}

std::vector<std::string> ReferencedTexts::Values() const {
  std::vector<std::string> values;
  for (const Text& text : texts_) values.push_back(text.value);
  return values;
}

std::string ReferenceShown(std::string_view written) {
  // Invalid UTF-8 is replaced, since dump would otherwise throw on it.
  return "the value of " +
         nlohmann::json(std::string(written))
             .dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorpel::utils
