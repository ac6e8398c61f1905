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

#include "core/config/settings.h"
#include "core/logfile/stats.h"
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
  // "secret_dir": the only directory a list's "${file:...}" may read from;
  // empty when lists may name no file.
  std::string secret_dir;
};

// The process-wide values.
ProcessValues& Process();

// The machine's host name, or "" when the system cannot tell it.
std::string LookUpHostname();

// Where the package installs the configuration file.
inline constexpr char kPackagedConfigPath[] = "/etc/vorpel/vorpel.conf";

// The configuration file to read: conf_path when given, else "vorpel.conf"
// beside the executable, else `packaged` when only that one exists.
std::string ConfigFilePath(const std::string& conf_path, const std::string& home_path,
                           const std::string& packaged = kPackagedConfigPath);

// Adds the default of every agent-wide key the configuration lacks, in a fixed
// order. A key present with an empty value keeps it.
void FillDefaults(config::Config& conf);
// Every key of the configuration file that the agent reads.
std::vector<std::string> ConfigurationKeys();

// The shell pipeline whose output, when not empty, is taken as the host address.
inline constexpr std::string_view kHostAddressCommand =
    R"(ip route|grep "src 10."|grep -v "docker"|awk '{print $9}')";

// The host address: the lines of the output of kHostAddressCommand that are
// IP addresses (anything else, such as the login profile's output, is
// dropped), else the first IPv4 address of an "enp*" or "eth*" interface,
// else "127.0.0.1".
std::string ZarnIP();
// The lines of `output` that parse as IPv4 or IPv6 addresses, trimmed, in
// order, joined by line feeds; "" when there is none.
std::string AddressLines(std::string_view output);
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
// Reads a global settings document (at most kMaxGlobalSettingsBytes) into
// values; the error is the JSON reader's complaint, or, when its "status" is
// not 1000, that status with the first part of the service's "msg".
Status ApplyGlobalSettings(std::string_view body, ProcessValues& values);
// "a,b" -> {"a", "b"}; nothing is trimmed, and "" gives one empty entry.
std::vector<std::string> SplitHosts(std::string_view list);

// One followed file's settings; shared by the set and the file's pipeline, never
// changed once the set is built.
using FileSettings = std::shared_ptr<const utils::HashTable>;

// The set of followed files: file name -> that file's settings; beside it,
// the entries of the same list that were left out, so that what the list
// asked for and did not get stays visible.
class LogFileSet {
 public:
  using Entries = std::map<std::string, FileSettings, std::less<>>;

  // Stores the settings under the file name, replacing an earlier entry, and
  // an earlier refusal of the same name.
  void Set(std::string file_name, FileSettings settings);
  // Records an entry left out, replacing an earlier entry or refusal of the
  // same name: the list's last word on a file is the one that counts.
  void Refuse(logfile::RefusedEntry entry);
  // The settings of the file, or null when it is not in the set.
  FileSettings Find(std::string_view file_name) const;

  const Entries& entries() const { return entries_; }
  // The entries left out, in file-name order.
  const std::vector<logfile::RefusedEntry>& refused() const { return refused_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  Entries entries_;
  std::vector<logfile::RefusedEntry> refused_;
};

// What to do with a list entry whose settings cannot be used.
enum class RefusedEntries {
  kRefuseList,  // the whole list is refused: a list that reaches the store is all usable
  kSkipEntry,   // the entry is left out and the rest is loaded (a list stored earlier)
  // The configuration check: as kSkipEntry, and an element that is no entry
  // at all (not an object, or without a name) is one more problem rather than
  // the refusal of the document, so that it hides no other.
  kReportAll,
};

struct LoadedFileList {
  LogFileSet set;
  // Every problem found in the entries: the errors of the entries left out
  // (kSkipEntry only) and the warnings of settings read as missing.
  std::vector<SettingProblem> problems;
};

// Builds the set from a log-file list document. No bytes give an empty set.
// A document larger than kMaxListDocumentBytes, not JSON, or JSON of the
// wrong shape, is refused with the reader's error; a "status" other than 1000
// with "status invalid!". A list element that is not an object or has no
// non-empty text "file_name" refuses the document with an error naming its
// position (kReportAll: is such an error among the problems). Each entry's texts are expanded (ExpandListEntry,
// files only inside Process().secret_dir), then its settings are checked with
// ValidateListEntry; `source` names the document in the problems. A refused
// document yields no set, so the caller keeps its own.
Result<LoadedFileList> LoadFileList(std::string_view document, RefusedEntries policy,
                                    std::string_view source);
// LoadFileList refusing the whole list for any entry with an error; the error
// text describes the entries' problems.
Result<LogFileSet> LoadFileListFromJson(std::string_view document);
// The same for a document kept in a file on disk; a missing or unreadable file
// is an error naming the path.
Result<LogFileSet> LoadFileListFromFile(const std::string& path);
// The whole content of the list file at `path`, at most kMaxListDocumentBytes;
// the error names the path.
Result<std::string> ReadFileListFile(const std::string& path);
// Every problem of a list document: one for a document refused as a whole,
// else those of each entry.
std::vector<SettingProblem> FileListProblems(std::string_view document, std::string_view source);

}  // namespace vorpel::core
