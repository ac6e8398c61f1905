#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

namespace {

struct ConfigurationKey {
  const char* name;
  const char* default_value;  // nullptr: none, the key reads as empty when absent
};

// Every key of the configuration file, those with a default first, in the
// order the defaults are filled in.
constexpr ConfigurationKey kConfigurationKeys[] = {
    {"log_level", "info"},
    {"log_file", "./vorpel.log"},
    {"enable_log_rotate", "false"},
    {"log_rotate_size", "32"},
    {"log_rotate_keep", "5"},
    {"listen", "127.0.0.1"},
    {"port", "10193"},
    {"config_api", "http://127.0.0.1:9999/"},
    {"global_config_api", "http://127.0.0.1:10000/"},
    {"data_store_path", nullptr},
    {"prod_type", nullptr},
    {"zkhost", nullptr},
    {"tavi_auth_user", nullptr},
    {"tavi_auth_token", nullptr},
    {"logfiles_config_file", nullptr},
    {"debug_listen", nullptr},
    {"delivery", nullptr},
    {"stop_timeout", nullptr},
    {"inotify_max_watches", nullptr},
    {"max_watches", nullptr},
    {"console_log", nullptr},
    {"secret_dir", nullptr},
};

}  // namespace

std::string ConfigFilePath(const std::string& conf_path, const std::string& home_path,
                           const std::string& packaged) {
  if (!conf_path.empty()) return conf_path;
  std::string beside = fmt::format("{}/{}", home_path, "vorpel.conf");
  // A packaged agent lives in /usr/bin, its configuration in /etc/vorpel;
  // when neither exists the error names the file beside the executable.
  std::error_code ec;
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(packaged, ec)) {
    return packaged;
  }
  return beside;
}

void FillDefaults(config::Config& conf) {
  for (const ConfigurationKey& key : kConfigurationKeys) {
    if (key.default_value != nullptr) conf.SetDefault(key.name, key.default_value);
  }
}

std::vector<std::string> ConfigurationKeys() {
  std::vector<std::string> keys;
  for (const ConfigurationKey& key : kConfigurationKeys) keys.emplace_back(key.name);
  return keys;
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
  const std::string token = conf.Get("tavi_auth_token");
  Result<std::string> body = http::GetConfigFromServer(
      conf.Get("global_config_api"), values.hostname, conf.Get("tavi_auth_user"), token);
  if (!body.ok()) return body.status();
  // The refusal quotes the service's message, and a service may echo the
  // request, token and all; the error goes to standard error.
  Status applied = ApplyGlobalSettings(*body, values);
  if (applied.ok()) return applied;
  return Status::Error(http::HideToken(applied.message(), token));
}

}  // namespace vorpel::core
