// vorpel-test-config-service: the test configuration service as a process, for
// end-to-end tests of the agent binary.
//
//   vorpel-test-config-service [--port N] [answer options] [--path P answer options]...
//
// Answer options (--status N, --body TEXT, --body-file FILE, --delay-ms N,
// --stall-body, --location URL) apply to the most recent --path, or before any
// --path to every path without its own answer. Prints "port N" once serving,
// then one JSON line per request: {"method":..,"path":..,"params":{..}}.
// Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config_service/config_service.h"

namespace {

using vorpel::tools::ConfigService;
using vorpel::tools::RecordedRequest;
using vorpel::tools::ServiceResponse;

int Usage(const std::string& problem) {
  std::cerr
      << problem << "\nusage: vorpel-test-config-service [--port N] [--status N] [--body TEXT]"
      << " [--body-file FILE] [--delay-ms N] [--stall-body] [--location URL] [--path P ...]\n";
  return 2;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

void PrintRequest(const RecordedRequest& request) {
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [key, value] : request.params) {
    if (!params.contains(key)) params[key] = value;
  }
  nlohmann::json line = {{"method", request.method}, {"path", request.path}, {"params", params}};
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  ServiceResponse default_response{.status = 404, .body = "no such path"};
  std::vector<std::pair<std::string, ServiceResponse>> routes;
  ServiceResponse* current = &default_response;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--stall-body") {
      current->stall_body = true;
      continue;
    }
    if (i + 1 >= argc) return Usage("missing value for " + option);
    std::string value = argv[++i];
    try {
      if (option == "--port") {
        port = std::stoi(value);
      } else if (option == "--path") {
        routes.emplace_back(value, ServiceResponse{});
        current = &routes.back().second;
      } else if (option == "--status") {
        current->status = std::stoi(value);
      } else if (option == "--body") {
        current->body = value;
      } else if (option == "--body-file") {
        if (!ReadFile(value, &current->body)) return Usage("cannot read " + value);
      } else if (option == "--delay-ms") {
        current->delay = std::chrono::milliseconds(std::stol(value));
      } else if (option == "--location") {
        current->location = value;
      } else {
        return Usage("unknown option " + option);
      }
    } catch (const std::exception&) {
      return Usage("bad number for " + option + ": " + value);
    }
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ConfigService service;
  service.SetDefaultResponse(default_response);
  for (auto& [path, response] : routes) service.SetResponse(path, response);
  service.OnRequest(PrintRequest);
  vorpel::Status started = service.Start(port);
  if (!started.ok()) {
    std::cerr << started.message() << "\n";
    return 1;
  }
  std::cout << "port " << service.port() << std::endl;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  service.Stop();
  return 0;
}
