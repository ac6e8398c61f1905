/*
 * Opens the store named by its argument and tells the outcome by exit status and output.
 */
#include <cstdio>

#include "core/leveldb/leveldb.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = vorpel::core::DatabaseStruct::Open(argv[1]);
  if (!store.ok()) {
    std::printf("%s\n", store.message().c_str());
    return 127;
  }
  std::printf("opened\n");
  return 0;
}
