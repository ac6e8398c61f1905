// Discovery of a topic's MetaQ master brokers and partitions in ZooKeeper,
// run once when a MetaQ reporter is built. Uses the ZooKeeper C client, whose
// own messages are routed into the agent's log. Owns no threads beyond the
// client's, which live only while a discovery runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "reporters/metaq/metaq.h"
#include "utils/hashtable.h"
#include "utils/status.h"

namespace vorpel::reporters::metaq {

// How long discovery waits for a ZooKeeper session before it gives up.
inline constexpr std::chrono::milliseconds kZooKeeperConnectWait{3000};
// More partitions than this on one broker is taken as a corrupt record.
inline constexpr int64_t kMaxPartitionsPerBroker = 1 << 16;
// The nodes discovery reads are written by whoever can write to the ensemble:
// a node larger than this is refused unread, and a partition record nested
// deeper than this is refused before it is parsed.
inline constexpr std::size_t kMaxZooKeeperNode = 64 * 1024;
inline constexpr int kMaxPartitionRecordDepth = 16;

// The longest host name a master record may give (the DNS bound).
inline constexpr std::size_t kMaxBrokerHostBytes = 253;

// Reads "zk_root" and "topic" from the settings and asks the ensemble at
// `zk_hosts` (host:port entries) for the topic's master brokers and their
// partitions. A failure to connect or to list the topic's publishers is the
// result; a broker whose nodes cannot be read is logged and skipped, and so
// is one whose master record is no broker address (a warning naming the
// record's path): the other brokers are used.
Result<MetaqInfo> GetMetaQInfoFromZK(
    const utils::HashTable& settings, const std::vector<std::string>& zk_hosts,
    std::chrono::milliseconds connect_wait = kZooKeeperConnectWait);

// The "host:port" of a broker's master record, "meta://host:port" or the
// same without the prefix: a host of letters, digits, ".", "-" and "_" (or an
// IPv6 address in brackets) and a port from 1 to 65535. Anything else is an
// error saying why, without quoting the record.
Result<std::string> BrokerAddress(std::string_view record);

// The partition count of a broker's partition record: a JSON object with a
// text "broker" and a whole number "numParts" (missing members read as empty
// and 0). Anything else, or a record nested deeper than
// kMaxPartitionRecordDepth, is an error.
Result<int64_t> DecodePartitionRecord(std::string_view data);

// Routes one message of the ZooKeeper client into the agent's log: progress at
// debug level, failures at error level, repeated failures rate-limited.
// Passed to the client for every handle it creates.
void ZooKeeperLogCallback(const char* message);

}  // namespace vorpel::reporters::metaq
