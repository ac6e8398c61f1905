// A configuration service for tests: an HTTP server on 127.0.0.1 (port chosen
// by the kernel) that answers each path with a configured status, body and
// delay, can redirect, and records every request it receives. Owns the
// server's listener thread and its worker pool; Stop (or destruction) ends and
// joins them, cutting short any delay still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/status.h"

namespace httplib {
class Server;
}

namespace vorpel::tools {

struct ServiceResponse {
  int status = 200;
  std::string body{};
  // Waited before anything of the answer is sent; longer than the client's
  // time-out means "never answers in time".
  std::chrono::milliseconds delay{0};
  // With stall_body the headers and the first half of the body go out at once
  // and the rest only after delay, so a client fails while reading the body.
  bool stall_body = false;
  std::string location{};  // sent as the Location header when not empty
};

struct RecordedRequest {
  std::string method;
  std::string path;                                // without the query
  std::multimap<std::string, std::string> params;  // decoded query parameters
  // The first value of a parameter, "" when absent.
  std::string Param(const std::string& name) const;
};

class ConfigService {
 public:
  ConfigService();
  ~ConfigService();
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  // Binds 127.0.0.1 on the given port (0: any free one) and starts serving.
  Status Start(int port = 0);
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(std::string_view path) const;

  // The answer for one exact path; paths without one get the default answer
  // (404 "no such path" unless set).
  void SetResponse(const std::string& path, ServiceResponse response);
  void SetDefaultResponse(ServiceResponse response);

  std::vector<RecordedRequest> Requests() const;
  // Called on the serving thread for every request as it arrives.
  void OnRequest(std::function<void(const RecordedRequest&)> observer);

 private:
  ServiceResponse ResponseFor(const std::string& path) const;
  // Waits up to delay; returns false when Stop cut the wait short.
  bool Wait(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, ServiceResponse> responses_;
  ServiceResponse default_response_{.status = 404, .body = "no such path"};
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> observer_;
};

}  // namespace vorpel::tools
