// Fuzzes the log-file list loader on the two roads a list takes (a reload,
// which refuses a faulty list whole, and the start, which leaves faulty
// entries out), the check that reports its problems, and the information
// document built from a stored list, which walks every entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/config.h"
#include "core/config/settings.h"
#include "core/http/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  static_cast<void>(vorpel::core::LoadFileListFromJson(document));
  auto loaded =
      vorpel::core::LoadFileList(document, vorpel::core::RefusedEntries::kSkipEntry, "fuzz");
  if (loaded.ok()) {
    for (const auto& [name, settings] : loaded->set.entries()) {
      static_cast<void>(settings->GetInt("queue_size"));
      static_cast<void>(settings->Snapshot());
    }
  }
  static_cast<void>(vorpel::core::FileListProblems(document, "fuzz"));
  static_cast<void>(vorpel::core::ApplyGlobalSettings(document, vorpel::core::Process()));
  static_cast<void>(vorpel::core::http::EncodeInfo(document, "sum"));
  return 0;
}
