// The two documents of the configuration service that the agent reads here:
// the log-file list and the global settings. Both are checked member by member
// before anything is taken from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/config/expand.h"

namespace vorpel::core {
namespace {

using nlohmann::json;

enum class Kind { kInteger, kText, kObject, kArray };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kInteger: return "an integer";
    case Kind::kText: return "a text";
    case Kind::kObject: return "an object";
    case Kind::kArray: return "an array";
  }
  return "";
}

bool IsInt64(const json& value) {
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return value.is_number_integer();
}

bool IsKind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::kInteger: return IsInt64(value);
    case Kind::kText: return value.is_string();
    case Kind::kObject: return value.is_object();
    case Kind::kArray: return value.is_array();
  }
  return false;
}

// The member's value, or null when it is absent or JSON null: both leave the
// value it stands for empty.
const json* Member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return (it == object.end() || it->is_null()) ? nullptr : &*it;
}

Status WrongType(std::string_view where, Kind kind, const json& value) {
  return Status::Error(
      fmt::format("json: {} must be {}, not {}", where, KindName(kind), value.type_name()));
}

// Absent and null pass; any other value must be of the kind.
Status ExpectMember(const json& object, std::string_view name, Kind kind,
                    std::string_view where) {
  const json* value = Member(object, name);
  if (value == nullptr || IsKind(*value, kind)) return Status::OK();
  return WrongType(where, kind, *value);
}

// A document may be JSON null, which leaves every member empty. The reader
// itself keeps its own stack, so a deeply nested document costs memory in
// proportion to its size, which is bounded here.
Result<json> ParseDocument(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) {
    return Status::Error(fmt::format("document of {} bytes is larger than the {} bytes allowed",
                                     text.size(), max_bytes));
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
  if (!doc.is_null() && !doc.is_object()) return WrongType("the document", Kind::kObject, doc);
  return doc;
}

bool IsStatusSuccess(const json& doc) {
  const json* status = Member(doc, "status");
  return status != nullptr && status->get<int64_t>() == 1000;
}

// Checks the envelope every document of the service shares, and returns its "data".
Result<const json*> CheckEnvelope(const json& doc) {
  for (auto [name, kind] : {std::pair{"status", Kind::kInteger}, std::pair{"msg", Kind::kText},
                            std::pair{"data", Kind::kObject}}) {
    if (Status s = ExpectMember(doc, name, kind, fmt::format("\"{}\"", name)); !s.ok()) return s;
  }
  return Member(doc, "data");
}

Status CheckMembers(const json* data,
                    std::initializer_list<std::pair<const char*, Kind>> members) {
  if (data == nullptr) return Status::OK();
  for (auto [name, kind] : members) {
    if (Status s = ExpectMember(*data, name, kind, fmt::format("\"data\".\"{}\"", name)); !s.ok()) {
      return s;
    }
  }
  return Status::OK();
}

// Every entry of the set needs a file name: it is the file to follow and its
// key in the state store.
Status CheckListElement(const json& element, size_t index) {
  std::string where = fmt::format("\"data\".\"list\"[{}]", index);
  if (!element.is_object()) return WrongType(where, Kind::kObject, element);
  const json* name = Member(element, "file_name");
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return Status::Error(
        fmt::format("json: {} has no file name: \"file_name\" must be a non-empty text", where));
  }
  return Status::OK();
}

// The service's own words, bounded: its answer may be large, and the text
// ends up on standard error.
Status RefusedGlobalSettings(const json& doc) {
  constexpr size_t kShownMessageBytes = 200;
  const json* status = Member(doc, "status");
  const json* msg = Member(doc, "msg");
  std::string text = msg == nullptr ? "" : msg->get<std::string>();
  if (text.size() > kShownMessageBytes) text = text.substr(0, kShownMessageBytes) + "...";
  return Status::Error(fmt::format(
      "the configuration service refused the global settings: status {}, msg {}",
      status == nullptr ? std::string("missing") : std::to_string(status->get<int64_t>()),
      json(text).dump(-1, ' ', false, json::error_handler_t::replace)));
}

std::string TextMember(const json* data, std::string_view name) {
  const json* value = data == nullptr ? nullptr : Member(*data, name);
  return value == nullptr ? std::string() : value->get<std::string>();
}

// Only a regular file is read: a FIFO or a device named by mistake would
// block the start or never end. Opening does not wait for a FIFO's writer.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error(fmt::format("read {}: not a regular file", path));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (content.size() + static_cast<size_t>(n) > max_bytes) {
        ::close(fd);
        return Status::Error(
            fmt::format("read {}: larger than the {} bytes allowed", path, max_bytes));
      }
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      Status error = Status::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return error;
    }
  }
  ::close(fd);
  return content;
}

// The refusal of an entry, from its problems (errors among them): the first
// error gives the reason code, the errors together the message.
logfile::RefusedEntry Refusal(const std::vector<SettingProblem>& problems) {
  std::vector<SettingProblem> errors;
  for (const SettingProblem& problem : problems) {
    if (problem.severity != Severity::kError) continue;
    errors.push_back(problem);
    // Shown beside the file's name, so neither is repeated in the message.
    errors.back().source.clear();
    errors.back().file.clear();
  }
  return {problems.front().file, RefusalReason(errors.front()), DescribeAll(errors)};
}

}  // namespace

void LogFileSet::Set(std::string file_name, FileSettings settings) {
  std::erase_if(refused_,
                [&](const logfile::RefusedEntry& entry) { return entry.file_name == file_name; });
  entries_.insert_or_assign(std::move(file_name), std::move(settings));
}

void LogFileSet::Refuse(logfile::RefusedEntry entry) {
  if (auto it = entries_.find(entry.file_name); it != entries_.end()) entries_.erase(it);
  auto at = std::lower_bound(
      refused_.begin(), refused_.end(), entry.file_name,
      [](const logfile::RefusedEntry& e, const std::string& name) { return e.file_name < name; });
  if (at != refused_.end() && at->file_name == entry.file_name) {
    *at = std::move(entry);
  } else {
    refused_.insert(at, std::move(entry));
  }
}

FileSettings LogFileSet::Find(std::string_view file_name) const {
  auto it = entries_.find(file_name);
  return it == entries_.end() ? nullptr : it->second;
}

Result<LoadedFileList> LoadFileList(std::string_view document, RefusedEntries policy,
                                    std::string_view source) {
  LoadedFileList loaded;
  if (document.empty()) return loaded;
  Result<json> doc = ParseDocument(document, kMaxListDocumentBytes);
  if (!doc.ok()) return doc.status();
  Result<const json*> data = CheckEnvelope(*doc);
  if (!data.ok()) return data.status();
  if (Status s = CheckMembers(*data, {{"flag", Kind::kText}, {"list", Kind::kArray}}); !s.ok()) {
    return s;
  }
  if (!IsStatusSuccess(*doc)) return Status::Error("status invalid!");

  if (*data == nullptr || Member(**data, "list") == nullptr) return loaded;
  json& list = (*doc)["data"]["list"];
  // Every element is checked first: without a name an element cannot be
  // left out by name, so a bad one anywhere refuses the document, except for
  // the check, which reports it and goes on to the others. Nothing is copied
  // out of an element, or expanded in it, before its depth is known.
  std::vector<Status> shapes(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    shapes[i] = CheckListElement(list[i], i);
    if (!shapes[i].ok() && policy != RefusedEntries::kReportAll) return shapes[i];
  }
  // Texts are expanded in the parsed document itself.
  const ExpansionRules rules = ListRules(Process().secret_dir);
  // The refusal of each entry that cannot be used; empty for the others.
  std::vector<std::optional<logfile::RefusedEntry>> refusals(list.size());
  // Each entry's texts that came from references, for the messages of its
  // pipeline.
  std::vector<utils::ReferencedTexts> references(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!shapes[i].ok()) {
      loaded.problems.push_back({std::string(source), "", "", shapes[i].message(), Severity::kError});
      continue;
    }
    json& element = list[i];
    ProblemList problems(std::string(source), element["file_name"].get<std::string>());
    ExpandListEntry(element, rules, problems);
    ValidateListEntry(element, problems);
    if (HasErrors(problems.problems())) refusals[i] = Refusal(problems.problems());
    references[i] = problems.references();
    for (SettingProblem& problem : problems.Take()) loaded.problems.push_back(std::move(problem));
  }
  if (policy == RefusedEntries::kRefuseList && HasErrors(loaded.problems)) {
    std::vector<SettingProblem> errors;
    for (const SettingProblem& problem : loaded.problems) {
      if (problem.severity == Severity::kError) errors.push_back(problem);
    }
    return Status::Error(DescribeAll(errors));
  }
  // In list order, so that a later entry of the same name wins either way.
  for (size_t i = 0; i < list.size(); ++i) {
    if (!shapes[i].ok()) continue;
    const json& element = list[i];
    if (refusals[i]) {
      loaded.set.Refuse(std::move(*refusals[i]));
    } else {
      loaded.set.Set(element["file_name"].get<std::string>(),
                     std::make_shared<const utils::HashTable>(element, std::move(references[i])));
    }
  }
  return loaded;
}

Result<LogFileSet> LoadFileListFromJson(std::string_view document) {
  Result<LoadedFileList> loaded = LoadFileList(document, RefusedEntries::kRefuseList, "");
  if (!loaded.ok()) return loaded.status();
  return std::move(loaded->set);
}

Result<LogFileSet> LoadFileListFromFile(const std::string& path) {
  Result<std::string> content = ReadFileListFile(path);
  if (!content.ok()) return content.status();
  return LoadFileListFromJson(*content);
}

Result<std::string> ReadFileListFile(const std::string& path) {
  return ReadWholeFile(path, kMaxListDocumentBytes);
}

std::vector<SettingProblem> FileListProblems(std::string_view document, std::string_view source) {
  Result<LoadedFileList> loaded = LoadFileList(document, RefusedEntries::kReportAll, source);
  if (!loaded.ok()) {
    return {SettingProblem{std::string(source), "", "", loaded.message(), Severity::kError}};
  }
  return std::move(loaded->problems);
}

Status ApplyGlobalSettings(std::string_view body, ProcessValues& values) {
  Result<json> doc = ParseDocument(body, kMaxGlobalSettingsBytes);
  if (!doc.ok()) return doc.status();
  Result<const json*> data = CheckEnvelope(*doc);
  if (!data.ok()) return data.status();
  if (Status s = CheckMembers(*data, {{"metaq_zk_host", Kind::kText}, {"prod_type", Kind::kText}});
      !s.ok()) {
    return s;
  }
  if (!IsStatusSuccess(*doc)) return RefusedGlobalSettings(*doc);
  values.prod_type = TextMember(*data, "prod_type");
  values.zk_host = SplitHosts(TextMember(*data, "metaq_zk_host"));
  return Status::OK();
}

std::vector<std::string> SplitHosts(std::string_view list) {
  std::vector<std::string> hosts;
  size_t start = 0;
  for (size_t comma = list.find(','); comma != std::string_view::npos;
       comma = list.find(',', start)) {
    hosts.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  hosts.emplace_back(list.substr(start));
  return hosts;
}

}  // namespace vorpel::core
