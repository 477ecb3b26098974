# Finds the libraries the framework is built on (Debian packages on Linux; cross-built for Windows).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(Boost REQUIRED)
find_package(nlohmann_json REQUIRED)

# cereal and RapidJSON are header-only; their CMake packages are not always complete.
find_path(CEREAL_INCLUDE_DIR cereal/cereal.hpp REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/rapidjson.h REQUIRED)
add_library(tessel_cereal INTERFACE)
target_include_directories(tessel_cereal SYSTEM INTERFACE ${CEREAL_INCLUDE_DIR} ${RAPIDJSON_INCLUDE_DIR})
add_library(tessel_boost INTERFACE)
target_include_directories(tessel_boost SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})

if(NOT WIN32)
  pkg_check_modules(PCSCLITE REQUIRED IMPORTED_TARGET libpcsclite)
  pkg_check_modules(LIBEAC IMPORTED_TARGET libeac)
  pkg_check_modules(ESNACC REQUIRED IMPORTED_TARGET libesnaccxx)
endif()

if(TESSEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
