/*
 * Cuts the format into literal pieces once, at construction; after that each batch goes to the
 * shared writer together with the one source holding those pieces and the outcome sink. The writer
 * prints the body between neighbouring pieces, so three pieces print it twice.
 */
#include "reporters/stdout/stdout.h"

#include <utility>
#include <vector>

namespace vorpel::reporters {
namespace {

// Cuts the template at every "%s" and turns "%%" into "%". Other directives
// are printed as written: there is only ever the one argument.
std::vector<std::string> SplitTemplate(std::string_view format) {
  // Starting with one piece keeps a template without "%s" printable: "a%sb%%" gives "a" and "b%",
  // while "%s" alone gives two empty pieces.
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        pieces.emplace_back();
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        pieces.back().push_back('%');
        ++i;
        continue;
      }
    }
    pieces.back().push_back(format[i]);
  }
  return pieces;
}

}  // namespace

StdoutClient::StdoutClient(std::string_view format, Environment environment,
                           StdoutWriter& writer)
    : format_(format.empty() ? std::string("%s\n") : std::string(format) + "\n"),
      writer_(writer),
      source_(std::make_shared<StdoutWriter::Source>()) {
  // Filled before the first Send, since the writer's thread reads the pieces without a lock.
  source_->pieces = SplitTemplate(format_);
  source_->outcomes = std::move(environment.outcomes);
}

void StdoutClient::Send(Batch batch) { writer_.Enqueue(source_, std::move(batch)); }

void StdoutClient::Abandon() { writer_.Abandon(source_); }

std::unique_ptr<StdoutClient> NewStdoutClient(const utils::HashTable& settings,
                                              Environment environment, StdoutWriter& writer) {
  return std::make_unique<StdoutClient>(settings.Get("format"), std::move(environment), writer);
}

}  // namespace vorpel::reporters
