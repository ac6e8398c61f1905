#include "reporters/kafka/settings.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "utils/secrets.h"

namespace vorpel::reporters {
namespace {

// The largest batch the agent sends: the producer's message limit, which the
// batch bodies are sized against.
constexpr int64_t kLargestBatchBytes = 16777216;

// Producer properties a file's "kafka_options" may set: client tuning, the
// choice of TLS and SASL and their credentials. Anything else is refused, so
// that no property added to the client later can reach it unchecked. None of
// these runs a command or loads code into the agent.
const std::set<std::string_view>& AcceptedProperties() {
  static const std::set<std::string_view> accepted = {
      // Identity and diagnostics.
      "client.id", "client.rack", "debug", "log.connection.close",
      // Batching, queueing and delivery.
      "linger.ms", "queue.buffering.max.ms", "batch.num.messages", "batch.size",
      "queue.buffering.max.messages", "queue.buffering.max.kbytes",
      "queue.buffering.backpressure.threshold", "message.max.bytes", "receive.message.max.bytes",
      "message.timeout.ms", "delivery.timeout.ms", "request.timeout.ms", "retries",
      "message.send.max.retries", "retry.backoff.ms", "enable.idempotence", "max.in.flight",
      "max.in.flight.requests.per.connection", "partitioner", "sticky.partitioning.linger.ms",
      // Connections.
      "socket.timeout.ms", "socket.send.buffer.bytes", "socket.receive.buffer.bytes",
      "socket.keepalive.enable", "socket.nagle.disable", "socket.max.fails",
      "socket.connection.setup.timeout.ms", "connections.max.idle.ms", "broker.address.ttl",
      "broker.address.family", "reconnect.backoff.ms", "reconnect.backoff.max.ms",
      // Metadata and protocol versions.
      "topic.metadata.refresh.interval.ms", "topic.metadata.refresh.fast.interval.ms",
      "topic.metadata.refresh.sparse", "topic.metadata.propagation.max.ms", "metadata.max.age.ms",
      "api.version.request", "api.version.request.timeout.ms", "api.version.fallback.ms",
      "broker.version.fallback",
      // TLS: files, in-line PEMs, passwords and the choice of algorithms.
      "security.protocol", "ssl.ca.location", "ssl.ca.pem", "ssl.crl.location",
      "ssl.certificate.location", "ssl.certificate.pem", "ssl.key.location", "ssl.key.pem",
      "ssl.key.password", "ssl.keystore.location", "ssl.keystore.password", "ssl.cipher.suites",
      "ssl.curves.list", "ssl.sigalgs.list", "ssl.endpoint.identification.algorithm",
      "enable.ssl.certificate.verification",
      // SASL: PLAIN, SCRAM, OAUTHBEARER, and Kerberos with checked names.
      "sasl.mechanism", "sasl.mechanisms", "sasl.username", "sasl.password",
      "sasl.kerberos.principal", "sasl.kerberos.keytab", "sasl.kerberos.service.name",
      "sasl.kerberos.min.time.before.relogin", "sasl.oauthbearer.config",
      "enable.sasl.oauthbearer.unsecure.jwt", "sasl.oauthbearer.method",
      "sasl.oauthbearer.client.id", "sasl.oauthbearer.client.secret", "sasl.oauthbearer.scope",
      "sasl.oauthbearer.extensions", "sasl.oauthbearer.token.endpoint.url",
  };
  return accepted;
}

// Why a property outside the accepted ones is refused, where there is more
// to say than that it is not accepted.
std::optional<std::string_view> RefusalReason(std::string_view name) {
  static const std::map<std::string_view, std::string_view> reasons = {
      {"delivery.report.only.error",
       "every delivery must be reported: the agent counts each batch and hands it back to its "
       "file on that report"},
      {"dr_cb", "delivery reports go to the agent's own callback"},
      {"dr_msg_cb", "delivery reports go to the agent's own callback"},
      {"opaque", "delivery reports go to the agent's own callback"},
      {"background_event_cb", "delivery reports go to the agent's own callback"},
      {"enabled_events",
       "events would take the delivery reports away from the agent's callback, and batches would "
       "go unaccounted"},
      {"bootstrap.servers", "the brokers are set by the file's \"brokers\" setting"},
      {"metadata.broker.list", "the brokers are set by the file's \"brokers\" setting"},
      {"acks", "set by the file's \"acks\" setting"},
      {"request.required.acks", "set by the file's \"acks\" setting"},
      {"compression.codec", "set by the file's \"compression\" setting"},
      {"compression.type", "set by the file's \"compression\" setting"},
      {"compression.level", "set by the file's \"compression_level\" setting"},
      {"plugin.library.paths", "it would load a library named in the file list into the agent"},
      {"interceptors", "it would load code named in the file list into the agent"},
      {"ssl.providers", "it would load a library named in the file list into the agent"},
      {"ssl.engine.location", "it would load a library named in the file list into the agent"},
      {"ssl.engine.id", "it would load a library named in the file list into the agent"},
      {"sasl.kerberos.kinit.cmd", "it would run a command named in the file list"},
  };
  if (auto found = reasons.find(name); found != reasons.end()) return found->second;
  if (name.starts_with("test.")) {
    return "test properties replace the brokers with an in-process imitation, which would take "
           "every batch as delivered while the real topic gets nothing";
  }
  return std::nullopt;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether every character of `text` is a letter, a digit or one of `others`.
bool OnlyNameCharacters(std::string_view text, std::string_view others) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return IsAsciiAlnum(c) || others.find(c) != std::string_view::npos;
  });
}

// The Kerberos values are pasted unquoted (the principal) and between double
// quotes (the keytab) into the kinit command that librdkafka runs through
// the shell. The characters allowed here have no meaning to the shell in
// either place, and a leading letter or digit, or the keytab's leading "/",
// keeps a value from reading as an option of kinit.
std::optional<std::string> KerberosValueFault(std::string_view name, std::string_view value) {
  constexpr size_t kLongest = 1024;
  if (value.empty() || value.size() > kLongest) {
    return fmt::format("must hold 1 to {} characters", kLongest);
  }
  if (name == "sasl.kerberos.keytab") {
    if (value.front() != '/' || !OnlyNameCharacters(value, "._/-")) {
      return "must be an absolute path of letters, digits and \"._/-\"";
    }
    for (size_t start = 0; start < value.size();) {
      size_t slash = value.find('/', start);
      if (slash == std::string_view::npos) slash = value.size();
      if (value.substr(start, slash - start) == "..") return "must not hold a \"..\" component";
      start = slash + 1;
    }
    return std::nullopt;
  }
  const std::string_view others = name == "sasl.kerberos.principal" ? "._/@-" : "._-";
  if (!IsAsciiAlnum(value.front()) || !OnlyNameCharacters(value, others)) {
    return fmt::format("must begin with a letter or a digit and hold only letters, digits and "
                       "\"{}\"",
                       others);
  }
  return std::nullopt;
}

// The Kafka protocol carries a text with a 16-bit length, and the client does
// not check what it sends: a longer "client.id" makes every request one the
// brokers cannot read, and nothing is delivered. Every value is held to that
// length, ample for a name, a path, a list or a password; an in-line PEM text
// may be as long as a bundle of certificates.
constexpr size_t kMaxPropertyValueBytes = 32767;
constexpr size_t kMaxPemValueBytes = size_t{1} << 20;

// The checks of an accepted property's value beyond the client's own.
std::optional<std::string> ValueFault(std::string_view name, std::string_view value) {
  // The client takes a value as a C string and would silently cut it there.
  if (value.find('\0') != std::string_view::npos) return "must not hold a NUL character";
  const size_t longest = name.ends_with(".pem") ? kMaxPemValueBytes : kMaxPropertyValueBytes;
  if (value.size() > longest) {
    return fmt::format("must be at most {} bytes long, not {}", longest, value.size());
  }
  if (name.starts_with("sasl.kerberos.") && name != "sasl.kerberos.min.time.before.relogin") {
    return KerberosValueFault(name, value);
  }
  // The client would fetch any address its HTTP library knows, local files
  // included.
  if (name == "sasl.oauthbearer.token.endpoint.url" && !value.starts_with("https://") &&
      !value.starts_with("http://")) {
    return "must begin with \"https://\" or \"http://\"";
  }
  return std::nullopt;
}

std::vector<std::string> SplitBrokers(const std::string& text) {
  std::vector<std::string> brokers;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    brokers.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return brokers;
    start = comma + 1;
  }
}

// The last value given to a property, as a whole number.
std::optional<int64_t> WholeValue(const std::vector<ProducerSetting>& properties,
                                  std::string_view name) {
  for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
    if (it->name != name) continue;
    int64_t value = 0;
    const char* end = it->value.data() + it->value.size();
    auto [ptr, ec] = std::from_chars(it->value.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<int64_t> WholeNumber(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

// A producer property's value as librdkafka takes it: a text.
std::optional<std::string> PropertyText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (auto whole = WholeNumber(value)) return std::to_string(*whole);
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Reads everything, collecting every problem instead of stopping at the first.
class Reader {
 public:
  Reader(const std::string& file_name, const utils::HashTable& table)
      : file_name_(file_name),
        table_(table),
        references_(table.references()),
        snapshot_(table.Snapshot()) {}

  KafkaFileSettings Read() {
    read_.brokers = SplitBrokers(table_.Get("brokers"));
    read_.topic = table_.Get("topic");
    read_.is_sync = table_.GetBool("is_sync");
    read_.references = references_;
    read_.properties = ProducerSettings(table_.GetInt("use_gzip") == 1);
    origins_.assign(read_.properties.size(), "");
    written_.assign(read_.properties.size(), nullptr);
    ReadCompression();
    ReadAcks();
    ReadKey();
    ReadOptions();
    CheckWithTheClient();
    CheckLimits();
    return std::move(read_);
  }

  std::vector<std::string> problems() && { return std::move(problems_); }

 private:
  const nlohmann::json* Member(std::string_view name) const {
    auto it = snapshot_.find(name);
    return it == snapshot_.end() ? nullptr : &*it;
  }

  // A setting's value for a message: its JSON text, or, when it came from a
  // reference, what was written.
  std::string Shown(std::string_view setting, const nlohmann::json& value) const {
    const std::string* written = references_.Written(setting);
    return written != nullptr ? utils::ReferenceShown(*written) : value.dump();
  }

  void Problem(const std::string& text) {
    problems_.push_back(
        utils::ScrubSecrets(fmt::format("file '{}': {}", file_name_, text), read_.secrets));
  }

  // Sets a property and remembers which setting of the file it came from.
  void Choose(std::string name, std::string value, std::string origin) {
    for (size_t i = 0; i < read_.properties.size(); ++i) {
      if (read_.properties[i].name == name) {
        read_.properties[i].value = std::move(value);
        origins_[i] = std::move(origin);
        written_[i] = nullptr;
        return;
      }
    }
    read_.properties.push_back({std::move(name), std::move(value)});
    origins_.push_back(std::move(origin));
    written_.push_back(nullptr);
  }

  // What was written for the last value given to a property, when that
  // value came from a reference; null otherwise.
  const std::string* LastWritten(std::string_view name) const {
    for (size_t i = read_.properties.size(); i-- > 0;) {
      if (read_.properties[i].name == name) return written_[i];
    }
    return nullptr;
  }

  void ReadCompression() {
    if (const auto* codec = Member("compression")) {
      static const std::vector<std::string> kCodecs = {"none", "gzip", "snappy", "lz4", "zstd"};
      if (!codec->is_string() ||
          std::find(kCodecs.begin(), kCodecs.end(), codec->get<std::string>()) == kCodecs.end()) {
        Problem(fmt::format(
            "\"compression\" is {}; it must be \"none\", \"gzip\", \"snappy\", \"lz4\" or \"zstd\"",
            Shown("compression", *codec)));
      } else {
        Choose("compression.codec", codec->get<std::string>(), "\"compression\"");
      }
    }
    if (const auto* level = Member("compression_level")) {
      auto whole = WholeNumber(*level);
      if (!whole) {
        Problem(fmt::format("\"compression_level\" is {}; it must be a whole number",
                            Shown("compression_level", *level)));
      } else {
        Choose("compression.level", std::to_string(*whole), "\"compression_level\"");
      }
    }
  }

  void ReadAcks() {
    const auto* acks = Member("acks");
    if (acks == nullptr) return;
    std::string text;
    if (auto whole = WholeNumber(*acks)) {
      text = std::to_string(*whole);
    } else if (acks->is_string()) {
      text = acks->get<std::string>();
    }
    if (text == "0" || text == "1") {
      Choose("acks", text, "\"acks\"");
    } else if (text == "all") {
      Choose("acks", "all", "\"acks\"");
      // No batch is written twice when the producer retries it.
      Choose("enable.idempotence", "true", "\"acks\"");
    } else {
      Problem(fmt::format("\"acks\" is {}; it must be 0, 1 or \"all\"", Shown("acks", *acks)));
    }
  }

  void ReadKey() {
    const auto* key = Member("key");
    if (key == nullptr) return;
    const std::string text = key->is_string() ? key->get<std::string>() : "";
    if (text == "none") return;
    if (text == "file") {
      read_.key = MessageKey::kFileName;
    } else if (text == "host") {
      read_.key = MessageKey::kHostName;
    } else {
      Problem(fmt::format("\"key\" is {}; it must be \"none\", \"file\" or \"host\"",
                          Shown("key", *key)));
      return;
    }
    // The producer's default partitioner: the partition follows from the key.
    Choose("partitioner", "consistent_random", "\"key\"");
  }

  void ReadOptions() {
    const auto* options = Member("kafka_options");
    if (options == nullptr) return;
    if (!options->is_object()) {
      Problem("\"kafka_options\" must be a JSON object of producer properties");
      return;
    }
    // Secrets first, so that no problem below can quote one.
    for (const auto& [name, value] : options->items()) {
      auto text = PropertyText(value);
      if (text && utils::IsSecretName(name)) read_.secrets.push_back(*text);
    }
    for (const auto& [name, value] : options->items()) {
      const std::string origin = fmt::format("kafka_options property \"{}\"", name);
      if (!AcceptedProperties().contains(name)) {
        Problem(fmt::format("{} is refused: {}", origin,
                            RefusalReason(name).value_or(
                                "it is not one of the producer properties the agent accepts")));
        continue;
      }
      auto text = PropertyText(value);
      if (!text) {
        Problem(fmt::format("{} must be a text, a number or a boolean", origin));
        continue;
      }
      if (auto fault = ValueFault(name, *text)) {
        const std::string* written = references_.Written("kafka_options", name);
        Problem(fmt::format("{} is refused: {}{}", origin,
                            written != nullptr ? utils::ReferenceShown(*written) + " " : "",
                            *fault));
        continue;
      }
      read_.properties.push_back({name, *text});
      origins_.push_back(origin);
      written_.push_back(references_.Written("kafka_options", name));
    }
  }

  // Sets every property on a throwaway configuration, as the producer's own
  // would be, so that the client's refusals show now, each with its message.
  void CheckWithTheClient() {
    std::unique_ptr<rd_kafka_conf_t, decltype(&rd_kafka_conf_destroy)> conf(rd_kafka_conf_new(),
                                                                            rd_kafka_conf_destroy);
    char error[512];
    for (size_t i = 0; i < read_.properties.size(); ++i) {
      const auto& [name, value] = read_.properties[i];
      error[0] = '\0';
      if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), error, sizeof error) ==
          RD_KAFKA_CONF_OK) {
        continue;
      }
      const std::string origin =
          origins_[i].empty() ? fmt::format("producer property \"{}\"", name) : origins_[i];
      // The client's message may quote the value.
      if (written_[i] != nullptr) {
        Problem(fmt::format("{}: the Kafka client refuses {}", origin,
                            utils::ReferenceShown(*written_[i])));
        continue;
      }
      Problem(fmt::format("{}: {}", origin, Trimmed(error)));
    }
  }

  // The last value given to a property for a message, as a number in its
  // unit, or, when it came from a reference, what was written.
  std::string ShownNumber(std::string_view name, int64_t value, std::string_view unit) const {
    if (const std::string* written = LastWritten(name)) return utils::ReferenceShown(*written);
    return fmt::format("{}{}", value, unit);
  }

  void CheckLimits() {
    const auto max_bytes = WholeValue(read_.properties, "message.max.bytes");
    if (max_bytes && *max_bytes < kLargestBatchBytes) {
      Problem(fmt::format(
          "kafka_options property \"message.max.bytes\" is refused: {} is below {}, the size of "
          "the largest batch the agent sends, and larger batches would be refused",
          ShownNumber("message.max.bytes", *max_bytes, ""), kLargestBatchBytes));
    }
    const auto queue_kbytes = WholeValue(read_.properties, "queue.buffering.max.kbytes");
    const int64_t largest = std::max(max_bytes.value_or(kLargestBatchBytes), kLargestBatchBytes);
    if (queue_kbytes && *queue_kbytes * 1024 < largest) {
      Problem(fmt::format(
          "kafka_options property \"queue.buffering.max.kbytes\" is refused: {} cannot hold "
          "one batch of {} bytes, and such a batch would wait for room for ever",
          ShownNumber("queue.buffering.max.kbytes", *queue_kbytes, " KiB"), largest));
    }
  }

  const std::string& file_name_;
  const utils::HashTable& table_;
  const utils::ReferencedTexts& references_;
  const nlohmann::json snapshot_;
  KafkaFileSettings read_;
  // Beside each property: the file's setting it came from, "" for the
  // standard ones, and what was written when its value came from a reference.
  std::vector<std::string> origins_;
  std::vector<const std::string*> written_;
  std::vector<std::string> problems_;
};

}  // namespace

// Metadata requests are retried by librdkafka on its own schedule (a 250 ms
// fast refresh interval by default); it has no retry count to set.
std::vector<ProducerSetting> ProducerSettings(bool use_gzip) {
  return {
      // The partition leader's acknowledgement is enough.
      {"acks", "1"},
      // How long the broker may take to gather those acknowledgements.
      {"request.timeout.ms", "5000"},
      {"message.max.bytes", std::to_string(kLargestBatchBytes)},
      // A partition's pending messages leave once they fill 16 MiB...
      {"batch.size", "16777216"},
      // ...or at the latest 100 ms after the first of them was queued. The
      // pipeline already gathers a file's lines for up to a second before it
      // sends a batch; a long linger would add its whole length again to
      // every line's delivery, while 100 ms still gathers the batches of
      // many files into one request.
      {"linger.ms", "100"},
      // Successes are reported as well as failures: the report thread counts
      // both and releases every body it is handed.
      {"delivery.report.only.error", "false"},
      // The time allowed to set up a broker connection (the dial time-out).
      {"socket.connection.setup.timeout.ms", "1000"},
      {"compression.codec", use_gzip ? "gzip" : "none"},
      // A failed message is retried 3 times, 100 ms apart, before it is reported.
      {"message.send.max.retries", "3"},
      {"retry.backoff.ms", "100"},
      // A message not delivered within 30 s is reported failed, so that the
      // pipeline sends it again (or counts it lost): four tries of up to
      // 5 s each, 100 ms apart, and the connection set-ups fit in it, and a
      // broker that stops answering holds a batch no longer (librdkafka's
      // own default is 5 minutes).
      {"message.timeout.ms", "30000"},
      // Messages without a key go to a partition chosen at random each.
      // Sticky partitioning would keep keyless messages on one partition for a while.
      {"partitioner", "random"},
      {"sticky.partitioning.linger.ms", "0"},
      // Bounds the memory of undelivered batches (librdkafka allows 1 GiB);
      // still room for one batch of the largest size, which must always fit.
      {"queue.buffering.max.kbytes", "16384"},
      // Requests refer to the bodies' own bytes: librdkafka would otherwise
      // copy every batch under 64 KiB into its request buffers.
      {"message.copy.max.bytes", "0"},
  };
}

std::vector<std::string> KafkaEntryKeys() {
  return {"brokers", "topic", "is_sync", "use_gzip", "compression", "compression_level",
          "acks", "key", "kafka_options"};
}

std::vector<std::string> KafkaSettingsProblems(const std::string& file_name,
                                               const utils::HashTable& settings) {
  Reader reader(file_name, settings);
  static_cast<void>(reader.Read());
  return std::move(reader).problems();
}

Result<KafkaFileSettings> ReadKafkaSettings(const std::string& file_name,
                                            const utils::HashTable& settings) {
  Reader reader(file_name, settings);
  KafkaFileSettings read = reader.Read();
  auto problems = std::move(reader).problems();
  if (!problems.empty()) return Status::Error(fmt::format("{}", fmt::join(problems, "; ")));
  return read;
}

Status ValidateKafkaSettings(const std::string& file_name, const utils::HashTable& settings) {
  return ReadKafkaSettings(file_name, settings).status();
}

}  // namespace vorpel::reporters
