# The libraries vorpel builds on, all from Debian packages (scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(leveldb CONFIG REQUIRED)        # leveldb::leveldb
find_package(nlohmann_json CONFIG REQUIRED)  # nlohmann_json::nlohmann_json
find_package(fmt CONFIG REQUIRED)            # fmt::fmt
find_package(ZLIB REQUIRED)                  # ZLIB::ZLIB
find_package(CURL REQUIRED)                  # CURL::libcurl
find_package(PkgConfig REQUIRED)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Debian's cpp-httplib is a compiled library whose .pc adds defines that change
# class layouts: always link PkgConfig::HTTPLIB, never the bare header.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)

# The ZooKeeper C client ships neither a .pc file nor a CMake config.
find_path(ZOOKEEPER_INCLUDE_DIR zookeeper/zookeeper.h REQUIRED)
find_library(ZOOKEEPER_LIBRARY zookeeper_mt REQUIRED)
add_library(zookeeper::zookeeper_mt UNKNOWN IMPORTED)
set_target_properties(zookeeper::zookeeper_mt PROPERTIES
  IMPORTED_LOCATION "${ZOOKEEPER_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ZOOKEEPER_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS THREADED
  INTERFACE_LINK_LIBRARIES Threads::Threads)

if(VORPEL_TESTS)
  find_package(GTest CONFIG REQUIRED)        # GTest::gtest GTest::gmock GTest::gtest_main
  include(GoogleTest)
endif()
if(VORPEL_BENCH)
  find_package(benchmark CONFIG REQUIRED)    # benchmark::benchmark
endif()

# Adds a GoogleTest executable and registers its tests with CTest.
# Discovery runs at test time so sanitizer builds do not run binaries while building.
function(vorpel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "VORPEL_BINARY_DIR=${PROJECT_BINARY_DIR};VORPEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
