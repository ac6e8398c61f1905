// Which host texts the agent takes in its settings. Broker and ZooKeeper
// addresses reach a client library, the diagnostic log and the agent's
// pages, so they are held to what a host can be, never searched for what
// might do harm. Pure functions; no threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorpel::core {

// Why `host` is none of: a host name (labels of letters, digits, "-" and
// "_", 1 to 63 of them, not starting or ending with "-", joined by "." with
// at most one "." at the end; 253 bytes at most, and a last label that is not
// all digits); an IPv4 address in dotted decimal; an IPv6 address in brackets,
// with a "%zone" of letters, digits, ".", "-" and "_" if any. nullopt when it
// is one of them.
std::optional<std::string> HostFault(std::string_view host);

// `text` without the blanks (" ") before and after it: the spacing of a
// comma-separated list. Other white space stays, to be refused.
std::string_view TrimBlanks(std::string_view text);

// A Kafka broker address without its leading "plaintext://", "ssl://",
// "sasl_plaintext://" or "sasl_ssl://" (in any case), which the Kafka client
// takes before the host; any other text unchanged.
std::string_view WithoutKafkaProtocol(std::string_view broker);

}  // namespace vorpel::core
