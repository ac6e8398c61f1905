/*
 * Serves configured answers over httplib and keeps a record of what was asked. A single catch-all
 * GET handler records the request, tells the observer, looks up the answer and sends it, at once
 * or after a delay. Handlers run on httplib's worker threads, so the answers, the records, the
 * observer and the stop flag are shared under mu_. Stop wakes the delayed handlers before it joins
 * the listener.
 */
#include "config_service/config_service.h"

#include <httplib.h>

namespace vorpel::tools {

std::string RecordedRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

ConfigService::ConfigService() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record{req.method, req.path, {req.params.begin(), req.params.end()}};
    std::function<void(const RecordedRequest&)> observer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(record);
      observer = observer_;
    }
    // Called without mu_, so the observer may itself call Requests or SetResponse. As the lookup
    // comes afterwards, it can still change the answer to this request.
    if (observer) observer(record);

    ServiceResponse response = ResponseFor(req.path);
    if (!response.stall_body && !Wait(response.delay)) return;
    res.status = response.status;
    if (!response.location.empty()) res.set_header("Location", response.location);
    if (!response.stall_body) {
      res.set_content(response.body, "application/json");
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the body.
    auto body = std::make_shared<std::string>(response.body);
    // A 5-byte body goes out as 2 bytes, then, after the delay, the 3 from offset 2 on.
    size_t first_half = body->size() / 2;
    res.set_content_provider(body->size(), "application/json",
                             [this, body, first_half, delay = response.delay](
                                 size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < first_half) return sink.write(body->data(), first_half);
                               if (!Wait(delay)) return false;
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
  });
}

ConfigService::~ConfigService() { Stop(); }

Status ConfigService::Start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // bind_to_port reports only success or failure; -1 matches what bind_to_any_port returns on
    // failure.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return Status::Error("config service: cannot bind 127.0.0.1");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs, so Stop right after
  // Start would otherwise leave the listener running for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_->is_running() ? Status::OK()
                               : Status::Error("config service: listener did not start");
}

// The flag is set and announced first because a handler still in its delay would hold up the join.
// The joinable check allows a second call, as when the destructor follows an explicit Stop.
void ConfigService::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string ConfigService::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ConfigService::SetResponse(const std::string& path, ServiceResponse response) {
  std::lock_guard lock(mu_);
  responses_[path] = std::move(response);
}

void ConfigService::SetDefaultResponse(ServiceResponse response) {
  std::lock_guard lock(mu_);
  default_response_ = std::move(response);
}

std::vector<RecordedRequest> ConfigService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ConfigService::OnRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

// Returns a copy, so a later SetResponse cannot alter an answer being sent.
ServiceResponse ConfigService::ResponseFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = responses_.find(path);
  return it == responses_.end() ? default_response_ : it->second;
}

bool ConfigService::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // wait_for returns the value of stopping_, hence the negation. mu_ is released while waiting, so
  // other requests go on.
  return !stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

}  // namespace vorpel::tools
