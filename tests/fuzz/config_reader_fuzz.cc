// Fuzzes the configuration-file reader and the checks of its keys: any bytes
// must be read without a crash, and every key found must be checkable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "core/config/config.h"
#include "core/config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorpel::config::Config conf;
  conf.ParseText(std::string_view(reinterpret_cast<const char*>(data), size));
  vorpel::core::FillDefaults(conf);
  static_cast<void>(vorpel::core::ValidateConfiguration(conf, "fuzz.conf"));
  static_cast<void>(conf.GetInt("port"));
  static_cast<void>(vorpel::core::SplitHosts(conf.Get("zkhost")));
  return 0;
}
