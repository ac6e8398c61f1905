// Keeps secrets out of what the agent shows: settings whose names say they
// hold a password, a secret, a token or a key are displayed as "***" in the
// log, in "/get_info" and on the debug pages. Pure functions; no threads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/hashtable.h"

namespace vorpel::utils {

// What a secret value is shown as.
inline constexpr std::string_view kMaskedSecret = "***";

// Whether a setting or producer property of this name holds a secret: its
// name contains "password", "secret", "token" or "key", in any case.
bool IsSecretName(std::string_view name);

// A copy of a file's settings fit for display. Inside "kafka_options" every
// property with a secret name has its value replaced by "***", and so has
// every top-level member with a secret name, except "key", the file's own
// choice of Kafka message key ("none", "file" or "host"), which is no secret.
// Any other JSON value is returned unchanged.
nlohmann::json MaskSecrets(const nlohmann::json& settings);
nlohmann::json MaskSecrets(const HashTable& settings);

// Replaces every occurrence of each non-empty secret in `text` by "***", for
// messages built by a library that may quote a value it was given.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace vorpel::utils
