#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "core/config/config.h"
#include "core/http/client.h"
#include "utils/utils.h"

namespace vorpel::core {

ProcessValues& Process() {
  static ProcessValues values;
  return values;
}

std::string LookUpHostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string ConfigFilePath(const std::string& conf_path, const std::string& home_path) {
  if (!conf_path.empty()) return conf_path;
  return fmt::format("{}/{}", home_path, "vorpel.conf");
}

void FillDefaults(config::Config& conf) {
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"log_level", "info"},
      {"log_file", "./vorpel.log"},
      {"enable_log_rotate", "false"},
      {"log_rotate_size", "32"},
      {"log_rotate_keep", "5"},
      {"listen", "127.0.0.1"},
      {"port", "10193"},
      {"config_api", "http://127.0.0.1:9999/"},
      {"global_config_api", "http://127.0.0.1:10000/"},
  };
  for (const auto& [key, value] : kDefaults) conf.SetDefault(key, value);
}

std::string ZarnIP() {
  // The command's own failure does not matter: empty output falls back to the interfaces.
  utils::ExecOutput route = utils::Sysexec(std::string(kHostAddressCommand));
  return ChooseZarnIP(route.output, GetDefaultIP);
}

std::string AddressLines(std::string_view output) {
  std::string addresses;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string line(utils::TrimSpace(output.substr(0, end)));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    in6_addr parsed;
    if (::inet_pton(AF_INET, line.c_str(), &parsed) != 1 &&
        ::inet_pton(AF_INET6, line.c_str(), &parsed) != 1) {
      continue;
    }
    if (!addresses.empty()) addresses += '\n';
    addresses += line;
  }
  return addresses;
}

std::string ChooseZarnIP(std::string_view command_output,
                         const std::function<Result<std::string>()>& default_ip) {
  // The login shell may print its profile's output before the command's.
  std::string addresses = AddressLines(command_output);
  if (!addresses.empty()) return addresses;
  Result<std::string> address = default_ip();
  return address.ok() ? *address : "127.0.0.1";
}

Result<std::string> GetDefaultIP() {
  ifaddrs* addresses = nullptr;
  if (::getifaddrs(&addresses) != 0) {
    return Status::Error(fmt::format("getifaddrs: {}", std::strerror(errno)));
  }
  Result<std::string> result = DefaultIPFrom(addresses);
  ::freeifaddrs(addresses);
  return result;
}

Result<std::string> DefaultIPFrom(const ifaddrs* addresses) {
  for (const ifaddrs* a = addresses; a != nullptr; a = a->ifa_next) {
    std::string_view name = a->ifa_name == nullptr ? "" : a->ifa_name;
    if (!name.starts_with("enp") && !name.starts_with("eth")) continue;
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return std::string(text);
  }
  return Status::Error("ipv4 addr not found");
}

Status GetZKHostAndProdType(const config::Config& conf, ProcessValues& values) {
  if (conf.Has("prod_type") && conf.Has("zkhost")) {
    values.prod_type = conf.Get("prod_type");
    values.zk_host = SplitHosts(conf.Get("zkhost"));
    return Status::OK();
  }
  Result<std::string> body =
      http::GetConfigFromServer(conf.Get("global_config_api"), values.hostname,
                                conf.Get("tavi_auth_user"), conf.Get("tavi_auth_token"));
  if (!body.ok()) return body.status();
  return ApplyGlobalSettings(*body, values);
}

}  // namespace vorpel::core
