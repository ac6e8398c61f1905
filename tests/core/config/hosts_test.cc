/*
 * Checks what is accepted as a host, as a host with a port, and as an entry of a broker list.
 * HostFault and HostPortFault return nothing for good input and a text saying what is wrong
 * otherwise, and each is driven by a table in which an empty fault means "accepted". The tests at
 * the end cover the two helpers that take blanks and a protocol prefix off an entry.
 */
#include "core/config/hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/config/settings.h"

namespace vorpel::core {
namespace {

using ::testing::HasSubstr;

struct HostCase {
  const char* name;
  // A std::string and not a C string, because one case holds a NUL byte that would otherwise end
  // the text early.
  std::string host;
  const char* fault;  // "" when the host is taken
};
// Found by gtest through overload lookup: failures show the case by its name instead of a dump of
// its bytes, some of which are control characters.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostFaultTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostFaultTest, TakesOnlyHostsAndAddresses) {
  const std::optional<std::string> fault = HostFault(GetParam().host);
  if (std::string(GetParam().fault).empty()) {
    // The dereference is safe although a good host has no fault: the streamed part is evaluated
    // only when the comparison fails, and then there is a text.
    EXPECT_EQ(fault, std::nullopt) << *fault;
  } else {
    ASSERT_NE(fault, std::nullopt);
    EXPECT_THAT(*fault, HasSubstr(GetParam().fault));
  }
}

// A label of 63 characters, the longest that is accepted; LabelTooLong adds a single letter to it.
const std::string kLabel63(63, 'a');

// Three full labels with their dots take 192 characters, so 61 more make the longest host of 253
// and 62 make one too many. Digits and dots alone are measured as an IPv4 address, which is why
// "12345" is refused while "1kafka.example" passes. In NotAscii the literal is split because the
// "f" would otherwise be read as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostFaultTest,
    ::testing::Values(
        HostCase{"SingleLabel", "kafka", ""}, HostCase{"Qualified", "kafka-1.dc2.example.net", ""},
        HostCase{"TrailingDot", "kafka.example.net.", ""}, HostCase{"Underscore", "kafka_1", ""},
        HostCase{"DigitsFirst", "1kafka.example", ""},
        HostCase{"CapitalLetters", "Kafka.Example.NET", ""}, HostCase{"Ipv4", "10.0.0.5", ""},
        HostCase{"Ipv4Loopback", "127.0.0.1", ""}, HostCase{"Ipv6", "[::1]", ""},
        HostCase{"Ipv6Full", "[2001:db8:0:0:1:0:0:1]", ""},
        HostCase{"Ipv6MappedIpv4", "[::ffff:10.0.0.5]", ""},
        HostCase{"Ipv6Zone", "[fe80::1%eth0]", ""},
        HostCase{"LongestLabel", kLabel63 + ".example", ""},
        HostCase{"LongestHost",
                 kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'b'), ""},
        HostCase{"Empty", "", "no host"},
        HostCase{"LineFeed", "kafka\n[CRIT] forged", "not a host name"},
        HostCase{"Quote", "kafka\"", "not a host name"},
        HostCase{"Blank", "kafka 1", "not a host name"},
        HostCase{"Escape", "kafka\x1b[2J", "not a host name"},
        HostCase{"Nul", std::string("kafka\0x", 7), "not a host name"},
        HostCase{"NotAscii", "k\xc3\xa4" "fka", "not a host name"},
        HostCase{"Slash", "kafka/x", "not a host name"},
        HostCase{"Colon", "kafka:1", "not a host name"},
        HostCase{"Percent", "kafka%41", "not a host name"},
        HostCase{"EmptyLabel", "kafka..example", "not a host name"},
        HostCase{"LeadingDot", ".kafka", "not a host name"},
        HostCase{"TwoTrailingDots", "kafka..", "not a host name"},
        HostCase{"LeadingHyphen", "-kafka", "not a host name"},
        HostCase{"TrailingHyphen", "kafka-.example", "not a host name"},
        HostCase{"LabelTooLong", kLabel63 + "a.example", "not a host name"},
        HostCase{"HostTooLong",
                 kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(62, 'b'),
                 "longer than 253"},
        HostCase{"Ipv4OutOfRange", "10.0.0.256", "not an IPv4 address"},
        HostCase{"Ipv4ThreeParts", "10.0.5", "not an IPv4 address"},
        HostCase{"AllDigits", "12345", "not an IPv4 address"},
        HostCase{"Ipv6Unclosed", "[::1", "lacks its \"]\""},
        HostCase{"Ipv6Garbage", "[::g]", "not an IPv6 address"},
        HostCase{"Ipv6LineFeed", "[::1\n]", "not an IPv6 address"},
        HostCase{"Ipv6BadZone", "[fe80::1%eth0\"]", "zone"},
        HostCase{"Ipv6EmptyBrackets", "[]", "lacks its \"]\""}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry as it stands in an address list, with the fault expected of it.
struct AddressCase {
  const char* name;
  std::string entry;
  // True where a bare host will do; otherwise a missing port is a fault of its own.
  bool port_optional;
  const char* fault;  // "" when the entry is taken
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class HostPortFaultTest : public ::testing::TestWithParam<AddressCase> {};

// Follows the pattern of the host test: an empty expectation means no fault at all, anything else
// must appear in the text.
TEST_P(HostPortFaultTest, ChecksTheHostAndThePort) {
  const std::optional<std::string> fault =
      HostPortFault(GetParam().entry, GetParam().port_optional);
  if (std::string(GetParam().fault).empty()) {
    EXPECT_EQ(fault, std::nullopt) << *fault;
  } else {
    ASSERT_NE(fault, std::nullopt);
    EXPECT_THAT(*fault, HasSubstr(GetParam().fault));
  }
}

// Spaces around an entry are forgiven, but a tab or a line feed is not: it stays part of the host
// or the port and is reported there. An IPv6 address needs its brackets, because in "::1:9092" the
// colons of the address cannot be told from the one before the port. "[::1:9092" fails for the
// missing bracket even where the port may be left out.
INSTANTIATE_TEST_SUITE_P(
    Addresses, HostPortFaultTest,
    ::testing::Values(AddressCase{"NameAndPort", "kafka-1.example:9092", false, ""},
                      AddressCase{"BlanksAround", "  kafka:9092 ", false, ""},
                      AddressCase{"BareHost", "kafka", true, ""},
                      AddressCase{"BareIpv6", "[::1]", true, ""},
                      AddressCase{"Ipv6AndPort", "[::1]:9092", false, ""},
                      AddressCase{"BareHostNeedsPort", "kafka", false, "no port"},
                      AddressCase{"QuoteInHost", "ka\"fka:9092", false, "not a host name"},
                      AddressCase{"LineFeedInHost", "kafka\nx:9092", false, "not a host name"},
                      AddressCase{"LineFeedAfterPort", "kafka:9092\n", false, "port"},
                      AddressCase{"TabBeforeHost", "\tkafka:9092", false, "not a host name"},
                      AddressCase{"BareHostWithLineFeed", "kafka\n", true, "not a host name"},
                      AddressCase{"BlankInHost", "kaf ka:9092", false, "not a host name"},
                      AddressCase{"UnbracketedIpv6", "::1:9092", false, "not a host name"},
                      AddressCase{"PortInBrackets", "[::1:9092", true, "lacks its \"]\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the space character counts as a blank here, and only at the ends. Tabs and line feeds
// survive so that the host check can still see and refuse them.
TEST(TrimBlanksTest, TakesOffBlanksOnly) {
  EXPECT_EQ(TrimBlanks("  a:1 "), "a:1");
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_EQ(TrimBlanks(""), "");
  EXPECT_EQ(TrimBlanks("\ta:1\n"), "\ta:1\n");
  EXPECT_EQ(TrimBlanks(" a b "), "a b");
}

// The prefix is compared without regard to case, and the rest is returned untouched. It needs the
// full "://" after a known protocol, so "ssl:/kafka" and a bare "ssl" come back whole. An unknown
// scheme such as "http" is left in place for the later checks to complain about.
TEST(KafkaProtocolTest, OnlyTheClientsProtocolsAreTakenOff) {
  EXPECT_EQ(WithoutKafkaProtocol("SSL://kafka:9093"), "kafka:9093");
  EXPECT_EQ(WithoutKafkaProtocol("sasl_ssl://kafka:9093"), "kafka:9093");
  EXPECT_EQ(WithoutKafkaProtocol("Sasl_Plaintext://kafka"), "kafka");
  EXPECT_EQ(WithoutKafkaProtocol("plaintext://[::1]:9092"), "[::1]:9092");
  EXPECT_EQ(WithoutKafkaProtocol("http://kafka:80"), "http://kafka:80");
  EXPECT_EQ(WithoutKafkaProtocol("ssl:/kafka"), "ssl:/kafka");
  EXPECT_EQ(WithoutKafkaProtocol("ssl"), "ssl");
}

}  // namespace
}  // namespace vorpel::core
