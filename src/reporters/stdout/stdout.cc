#include "reporters/stdout/stdout.h"

#include <utility>

#include "utils/output_lock.h"

namespace vorpel::reporters {
namespace {

// Cuts the template at every "%s" and turns "%%" into "%". Other directives
// are printed as written: there is only ever the one argument.
std::vector<std::string> SplitTemplate(std::string_view format) {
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

StdoutClient::StdoutClient(std::shared_ptr<const utils::HashTable> config, std::string_view format,
                           int fd)
    : config_(std::move(config)),
      format_(format.empty() ? std::string("%s\n") : std::string(format) + "\n"),
      pieces_(SplitTemplate(format_)),
      fd_(fd),
      output_(fd == STDOUT_FILENO ? &utils::StandardOutput()
                                  : (own_output_ = std::make_unique<utils::InterruptibleOutput>()).get()) {}

Status StdoutClient::Write(std::string&& body) {
  parts_.clear();
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (i > 0 && !body.empty()) parts_.push_back({body.data(), body.size()});
    if (!pieces_[i].empty()) {
      parts_.push_back({const_cast<char*>(pieces_[i].data()), pieces_[i].size()});
    }
  }
  if (fd_ == STDOUT_FILENO && !write_is_delivery_ && utils::HoldOnStandardOutput(parts_)) {
    return Status::OK();
  }
  // Several files print at once from the engine's workers, beside the console
  // log; a batch goes out whole even when the kernel accepts it in parts.
  std::lock_guard lock(utils::StandardOutputMutex());
  return output_->Write(fd_, parts_);
}

Status StdoutClient::Quit() {
  if (fd_ == STDOUT_FILENO) static_cast<void>(utils::FlushHeldStandardOutput());
  return Status::OK();
}

bool StdoutClient::ReportDeliveries(DeliveryReport /*report*/) {
  write_is_delivery_ = true;
  return false;
}

void StdoutClient::Abandon() { output_->Abandon(); }

std::unique_ptr<StdoutClient> NewStdoutClient(std::shared_ptr<const utils::HashTable> config,
                                              int fd) {
  const std::string format = config ? config->Get("format") : std::string();
  return std::make_unique<StdoutClient>(std::move(config), format, fd);
}

}  // namespace vorpel::reporters
