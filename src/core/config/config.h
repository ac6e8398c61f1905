// Agent-wide identity and settings: the process-wide values fixed at start-up
// (home directory, host name, host address, product type, ZooKeeper hosts),
// the defaults of the configuration file, the host address lookup, the global
// settings fetched from the configuration service, and the loader that turns a
// log-file list document into the set of followed files with their settings.
// Owns no threads. Process() is written by start-up before any thread starts
// and only read afterwards.
#pragma once

#include <ifaddrs.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/hashtable.h"
#include "utils/status.h"

namespace vorpel::config {
class Config;
}

namespace vorpel::core {

struct ProcessValues {
  std::string home_path;  // absolute directory of the executable
  std::string hostname;   // empty when the system could not tell it
  std::string zarn_ip;    // this host's address, as the events carry it
  std::string prod_type;
  std::vector<std::string> zk_host;  // "host:port" entries of the ZooKeeper ensemble
};

// The process-wide values.
ProcessValues& Process();

// The machine's host name, or "" when the system cannot tell it.
std::string LookUpHostname();

// The configuration file to read: conf_path when given, else "vorpel.conf"
// beside the executable.
std::string ConfigFilePath(const std::string& conf_path, const std::string& home_path);

// Adds the default of every agent-wide key the configuration lacks, in a fixed
// order. A key present with an empty value keeps it.
void FillDefaults(config::Config& conf);

// The shell pipeline whose output, when not empty, is taken as the host address.
inline constexpr std::string_view kHostAddressCommand =
    R"(ip route|grep "src 10."|grep -v "docker"|awk '{print $9}')";

// The host address: the output of kHostAddressCommand as it stands when not
// empty, else the first IPv4 address of an "enp*" or "eth*" interface, else
// "127.0.0.1".
std::string ZarnIP();
// The decision of ZarnIP, given the command's trimmed output and the interface scan.
std::string ChooseZarnIP(std::string_view command_output,
                         const std::function<Result<std::string>()>& default_ip);

// The first IPv4 address, in dotted decimal, of an interface whose name begins
// with "enp" or "eth", in the order the system lists them.
Result<std::string> GetDefaultIP();
// The same choice over an interface address list as getifaddrs returns it.
Result<std::string> DefaultIPFrom(const ifaddrs* addresses);

// Fills values.prod_type and values.zk_host: from the configuration keys
// "prod_type" and "zkhost" when both are present, otherwise from the global
// settings document of the configuration service ("global_config_api").
// values.hostname is sent to the service. The error never carries the token.
Status GetZKHostAndProdType(const config::Config& conf, ProcessValues& values);
// Reads a global settings document into values; the error is the JSON reader's
// complaint, or the whole body when its "status" is not 1000.
Status ApplyGlobalSettings(std::string_view body, ProcessValues& values);
// "a,b" -> {"a", "b"}; nothing is trimmed, and "" gives one empty entry.
std::vector<std::string> SplitHosts(std::string_view list);

// One followed file's settings; shared by the set and the file's pipeline, never
// changed once the set is built.
using FileSettings = std::shared_ptr<const utils::HashTable>;

// The set of followed files: file name -> that file's settings.
class LogFileSet {
 public:
  using Entries = std::map<std::string, FileSettings, std::less<>>;

  // Stores the settings under the file name, replacing an earlier entry.
  void Set(std::string file_name, FileSettings settings);
  // The settings of the file, or null when it is not in the set.
  FileSettings Find(std::string_view file_name) const;

  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  Entries entries_;
};

// Builds the set from a log-file list document. No bytes give an empty set.
// A document that is not JSON, or JSON of the wrong shape, is refused with the
// reader's error; a "status" other than 1000 with "status invalid!"; a list
// element without a non-empty text "file_name" with an error naming its
// position. A refused document yields no set, so the caller keeps its own.
Result<LogFileSet> LoadFileListFromJson(std::string_view document);
// The same for a document kept in a file on disk; a missing or unreadable file
// is an error naming the path.
Result<LogFileSet> LoadFileListFromFile(const std::string& path);

}  // namespace vorpel::core
