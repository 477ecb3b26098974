# Finds the libraries the framework is built on (Debian packages on Linux; cross-built for Windows).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(WIN32 AND NOT "${TESSEL_WINDOWS_PREFIX_FOUND}" STREQUAL "${TESSEL_WINDOWS_PREFIX}")
  # A build folder configured with another dependency set finds its libraries again in this one.
  foreach(found LIB_EAY SSL_EAY OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY GTest_DIR
                pkgcfg_lib_ESNACC_cxxasn1 __pkg_config_checked_ESNACC)
    unset(${found} CACHE)
  endforeach()
  set(TESSEL_WINDOWS_PREFIX_FOUND "${TESSEL_WINDOWS_PREFIX}" CACHE INTERNAL "")
endif()
find_package(OpenSSL 3.0 REQUIRED)

if(NOT WIN32)
  find_package(Boost REQUIRED)
  find_package(nlohmann_json REQUIRED)

  # cereal and RapidJSON are header-only; their CMake packages are not always complete.
  find_path(CEREAL_INCLUDE_DIR cereal/cereal.hpp REQUIRED)
  find_path(RAPIDJSON_INCLUDE_DIR rapidjson/rapidjson.h REQUIRED)
  add_library(tessel_cereal INTERFACE)
  target_include_directories(tessel_cereal SYSTEM INTERFACE ${CEREAL_INCLUDE_DIR} ${RAPIDJSON_INCLUDE_DIR})
  add_library(tessel_boost INTERFACE)
  target_include_directories(tessel_boost SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})

  pkg_check_modules(PCSCLITE REQUIRED IMPORTED_TARGET libpcsclite)
  pkg_check_modules(LIBEAC IMPORTED_TARGET libeac)
  pkg_check_modules(ESNACC REQUIRED IMPORTED_TARGET libesnaccxx)
  # sd-bus, for logind's session and sleep signals on the system bus.
  pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
else()
  # Windows: OpenSSL, the eSNACC runtime and GoogleTest come from our static cross-build
  # (scripts/windows/deps.sh, found through the mingw toolchain file); the header-only libraries are
  # the host's Debian packages. Their folder (/usr/include) must not reach the cross compiler's
  # search path, where its C library headers would shadow mingw's: each library gets a link of its own
  # in a private folder that is then the only one added.
  set(TESSEL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${TESSEL_HOST_HEADERS})
  foreach(lib boost cereal rapidjson nlohmann)
    find_path(TESSEL_HOST_${lib}_DIR ${lib} PATHS /usr/include /usr/local/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    if(NOT EXISTS ${TESSEL_HOST_HEADERS}/${lib})
      file(CREATE_LINK ${TESSEL_HOST_${lib}_DIR}/${lib} ${TESSEL_HOST_HEADERS}/${lib} SYMBOLIC)
    endif()
  endforeach()

  add_library(tessel_cereal INTERFACE)
  target_include_directories(tessel_cereal SYSTEM INTERFACE ${TESSEL_HOST_HEADERS})
  add_library(tessel_boost INTERFACE)
  target_include_directories(tessel_boost SYSTEM INTERFACE ${TESSEL_HOST_HEADERS})
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${TESSEL_HOST_HEADERS})

  # The static OpenSSL also needs these system libraries (its libcrypto.pc lists them privately);
  # BCryptGenRandom feeds its random generator. It is built without sockets: no Winsock.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES gdi32 crypt32 bcrypt user32 advapi32)

  pkg_check_modules(ESNACC REQUIRED IMPORTED_TARGET libesnaccxx)
  list(GET ESNACC_LINK_LIBRARIES 0 tessel_esnacc_lib)
  cmake_path(IS_PREFIX TESSEL_WINDOWS_PREFIX "${tessel_esnacc_lib}" tessel_esnacc_ours)
  if(NOT tessel_esnacc_ours)
    message(FATAL_ERROR "the eSNACC runtime must come from ${TESSEL_WINDOWS_PREFIX}; run scripts/windows/deps.sh")
  endif()

  # Windows Vista is the oldest target (one-time initialisation, task dialogs).
  add_compile_definitions(_WIN32_WINNT=0x0600 WINVER=0x0600)
endif()

if(TESSEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
