// The texts of one list entry that came from references ("${NAME}",
// "${file:...}"), each with what was written. A message about such a text
// names what was written and the rule, never the value: the value may be a
// secret, and messages reach the log, /ready, the answer to a reload and the
// configuration check's output. A plain value; no threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorpel::utils {

class ReferencedTexts {
 public:
  // `path` leads from the entry's setting `setting` to the text: empty for
  // the setting's own text, then member names and positions ("[0]").
  void Add(std::string setting, std::vector<std::string> path, std::string written,
           std::string value);
  // Whether any text of the setting, at any depth, came from a reference.
  bool Has(std::string_view setting) const;
  // What was written for the setting's own text (`member` empty) or for the
  // text of one member of the object it holds; null when that text came from
  // no reference.
  const std::string* Written(std::string_view setting, std::string_view member = "") const;
  // `text` with each value that came from a reference replaced by what was
  // written (as ReferenceShown says it), for messages made by a library that
  // may quote a value it was given.
  std::string Scrub(std::string_view text) const;
  // Every value that came from a reference.
  std::vector<std::string> Values() const;

 private:
  struct Text {
    std::string setting;
    std::vector<std::string> path;
    std::string written;
    std::string value;
  };
  std::vector<Text> texts_;
};

// How a message shows a value that came from a reference: "the value of "
// and what was written, as a JSON text.
std::string ReferenceShown(std::string_view written);

}  // namespace vorpel::utils
