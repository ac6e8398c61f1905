/*
 * Hides secrets in two ways: MaskSecrets goes by member names, ScrubSecrets by the secret values
 * it is given. MaskSecrets works on a copy, first at the top level and then directly inside
 * "kafka_options"; its HashTable form takes a snapshot first. Both put kMaskedSecret where the
 * secret stood.
 */
#include "utils/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vorpel::utils {
namespace {

constexpr std::array<std::string_view, 4> kSecretWords = {"password", "secret", "token", "key"};

// The per-file setting that chooses the message key: its values are names of
// choices, not key material.
constexpr std::string_view kMessageKeySetting = "key";

nlohmann::json MaskMembers(const nlohmann::json& object, bool top_level) {
  nlohmann::json masked = object;
  for (auto& [name, value] : masked.items()) {
    // The exception holds at the top level alone: a "key" inside "kafka_options" is masked.
    if (top_level && name == kMessageKeySetting) continue;
    // A number or an object under such a name also becomes the text "***".
    if (IsSecretName(name)) value = std::string(kMaskedSecret);
  }
  return masked;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

nlohmann::json MaskSecrets(const nlohmann::json& settings) {
  if (!settings.is_object()) return settings;
  nlohmann::json masked = MaskMembers(settings, true);
  auto options = masked.find("kafka_options");
  if (options != masked.end() && options->is_object()) {
    *options = MaskMembers(*options, false);
  }
  return masked;
}

nlohmann::json MaskSecrets(const HashTable& settings) { return MaskSecrets(settings.Snapshot()); }

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes after the inserted mask; otherwise the secret "*" would match its own
    // replacement without end.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMaskedSecret.size())) {
      text.replace(at, secret.size(), kMaskedSecret);
    }
  }
  return text;
}

}  // namespace vorpel::utils
