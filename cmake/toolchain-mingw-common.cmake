# Shared part of the mingw-w64 toolchains: posix thread model, static runtime, dependencies from our
# own cross-build cache, tests run through Wine. Included by toolchain-mingw64.cmake / -mingw32.cmake,
# which set TESSEL_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.0)

# The posix thread model gives std::thread and std::mutex; the default mingw g++ has neither.
set(CMAKE_C_COMPILER ${TESSEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TESSEL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSEL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# The cross-built static dependencies (OpenSSL, the eSNACC runtime, GoogleTest), made by
# scripts/windows/deps.sh into a cache folder outside the repository.
if(NOT TESSEL_WINDOWS_DEPS)
  if(DEFINED ENV{TESSEL_WINDOWS_DEPS})
    set(TESSEL_WINDOWS_DEPS "$ENV{TESSEL_WINDOWS_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(TESSEL_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/tessel/windows-deps")
  elseif(DEFINED ENV{HOME})
    set(TESSEL_WINDOWS_DEPS "$ENV{HOME}/.cache/tessel/windows-deps")
  else()
    get_filename_component(TESSEL_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/cache/tessel/windows-deps" ABSOLUTE)
  endif()
endif()
set(TESSEL_WINDOWS_DEPS "${TESSEL_WINDOWS_DEPS}" CACHE PATH "Cross-built Windows dependencies")
# The folder of the dependency set this tree builds with (scripts/windows/deps.sh names it the same way).
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/windows-deps-set" TESSEL_WINDOWS_DEPS_SET LIMIT_COUNT 1)
set(TESSEL_WINDOWS_PREFIX "${TESSEL_WINDOWS_DEPS}/${TESSEL_WINDOWS_DEPS_SET}/${CMAKE_SYSTEM_PROCESSOR}")
# try_compile projects re-read this file without the cache: hand the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSEL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TESSEL_MINGW_TRIPLE} ${TESSEL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${TESSEL_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# pkg-config must see the cross-built .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${TESSEL_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static C and C++ runtime and winpthreads: the DLLs and test programs need no mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest runs the cross-built programs through Wine (scripts/windows/test.sh gives it its own prefix).
find_program(TESSEL_WINE wine)
if(TESSEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSEL_WINE})
endif()
