/*
 * Judges hosts by their shape alone, with no name lookup. HostFault sends a text that starts with
 * "[" to the IPv6 check and walks any other label by label, then holds one with an all-digit last
 * label to IPv4 form. TrimBlanks and WithoutKafkaProtocol cut a list item down before that check;
 * they return views into the caller's text, which must outlive them.
 */
#include "core/config/hosts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace vorpel::core {
namespace {

constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

// Plain ranges, unlike isalnum, do not depend on the locale and take a negative char.
bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "_" is not in the host name rules, but resolvers take it and container
// and service names use it.
bool IsLabelCharacter(char c) { return IsAsciiLetterOrDigit(c) || c == '-' || c == '_'; }

bool IsLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelBytes && label.front() != '-' &&
         label.back() != '-' && std::all_of(label.begin(), label.end(), IsLabelCharacter);
}

// The copy supplies the terminating NUL that inet_pton needs and a view lacks; 16 bytes hold an
// address of either family.
bool IsAddress(int family, std::string_view text) {
  unsigned char address[16];
  return ::inet_pton(family, std::string(text).c_str(), address) == 1;
}

std::optional<std::string> BracketedFault(std::string_view host) {
  // The length test also refuses "[" and "[]", so the substr below keeps at least one character.
  if (host.size() < 3 || host.back() != ']') return "an IPv6 address in brackets lacks its \"]\"";
  std::string_view inside = host.substr(1, host.size() - 2);
  // inet_pton takes no zone, so "[fe80::1%eth0]" is checked as "eth0" and "fe80::1" separately.
  const size_t percent = inside.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = inside.substr(percent + 1);
    const bool zone_ok = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
      return IsAsciiLetterOrDigit(c) || c == '.' || c == '-' || c == '_';
    });
    if (!zone_ok) return "the zone of the IPv6 address is not a network interface name";
    inside = inside.substr(0, percent);
  }
  if (!IsAddress(AF_INET6, inside)) return "the text in brackets is not an IPv6 address";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HostFault(std::string_view host) {
  if (host.empty()) return "no host";
  if (host.front() == '[') return BracketedFault(host);
  // A closing dot is not counted: 254 bytes pass only when the last is ".".
  if (host.size() > kMaxHostBytes + (host.back() == '.' ? 1 : 0)) {
    return "the host is longer than 253 bytes";
  }
  std::string_view name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  std::string_view last_label;
  // Empty labels fail too, so "a..b", "." and "a.." are refused.
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    last_label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!IsLabel(last_label)) {
      return "the host is not a host name (letters, digits, \"-\" and \"_\" between dots), an "
             "IPv4 address or an IPv6 address in brackets";
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // No top-level domain is all digits: such a host is meant as an address.
  if (std::all_of(last_label.begin(), last_label.end(), IsDigit) && !IsAddress(AF_INET, name)) {
    return "the host is not an IPv4 address (four numbers from 0 to 255 between dots)";
  }
  return std::nullopt;
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string_view WithoutKafkaProtocol(std::string_view broker) {
  constexpr std::array<std::string_view, 4> kProtocols = {"plaintext://", "ssl://",
                                                          "sasl_plaintext://", "sasl_ssl://"};
  for (std::string_view protocol : kProtocols) {
    // std::equal reads protocol.size() characters of the broker, so a shorter one must be skipped.
    if (broker.size() < protocol.size()) continue;
    const bool same =
        std::equal(protocol.begin(), protocol.end(), broker.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        });
    if (same) return broker.substr(protocol.size());
  }
  return broker;
}

}  // namespace vorpel::core
