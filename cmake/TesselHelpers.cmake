# Build helpers shared by every target: warnings, sanitizers, sub-folder discovery, tests, fuzz targets.

# Flags for code we write. Generated and third-party headers come in as system headers, so they
# do not count against the warning policy.
add_library(tessel_warnings INTERFACE)
target_compile_options(tessel_warnings INTERFACE -Wall -Wextra $<$<BOOL:${TESSEL_WERROR}>:-Werror>)

if(TESSEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TESSEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds every immediate sub-folder of the current source folder that has a CMakeLists.txt, sorted,
# so that new folders join the build without editing their parent.
function(tessel_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tessel_add_library(name [STATIC|SHARED|OBJECT] SOURCES ... [LIBS ...])
# One library target per folder; our warning flags apply to it.
function(tessel_add_library name)
  cmake_parse_arguments(A "STATIC;SHARED;OBJECT" "" "SOURCES;LIBS" ${ARGN})
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  elseif(A_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE tessel_warnings)
endfunction()

# tessel_split_debug_info(target): the built file is delivered without its debug information and symbol table,
# which go into FILE.debug beside it; a debug link in the file names that file (with its CRC), so debuggers
# find it there. Exports, imports, resources and base relocations stay.
function(tessel_split_debug_info target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "tessel_split_debug_info(${target}): no objcopy found")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    COMMENT "Debug information of ${target} into $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()

# tessel_add_gtest(name SOURCES ... [LIBS ...] [LABELS unit|pcsc|wine ...] [TIMEOUT s] [ENV k=v ...])
# One GoogleTest executable registered as one CTest test. Label "unit" (the default) is what the
# sanitizer and Wine runs execute; "pcsc" tests need pcscd and the simulated card (run them through
# tests/pcsc/run-with-pcscd.sh, which gives each a pcscd of its own, with SKIP_RETURN_CODE 77).
function(tessel_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main tessel_warnings)
  add_test(NAME ${name} COMMAND ${name} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# tessel_add_fuzz(name SOURCES ... [LIBS ...] [CORPUS dir] [SECONDS n] [MAX_LEN bytes])
# A fuzz target defines LLVMFuzzerTestOneInput. It is linked with our own driver, which replays
# the corpus (a regression test) and then mutates it for a bounded time, so it runs under gcc and
# the sanitizer build alike. With clang, -DTESSEL_LIBFUZZER=ON builds every library with coverage
# instrumentation and links each target with libFuzzer, which runs coverage-guided and keeps the
# inputs that add coverage in the build tree's corpus folder (fuzz-corpus/<name>), next to the
# seed corpus it reads; MAX_LEN (default 8192) bounds the inputs libFuzzer makes and the seeds it reads. The
# target tessel_fuzz builds them all.
option(TESSEL_LIBFUZZER "Link fuzz targets with libFuzzer (clang only)" OFF)
if(TESSEL_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(NOT TARGET tessel_fuzz)
  add_custom_target(tessel_fuzz)
endif()
function(tessel_add_fuzz name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 8192)
  endif()
  if(TESSEL_LIBFUZZER)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/FuzzDriver.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} tessel_warnings)
  add_dependencies(tessel_fuzz ${name})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(TESSEL_LIBFUZZER)
    # New inputs go to the first folder only; the seed corpus in the sources is read, not written.
    set(found ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${found})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${A_SECONDS} -print_final_stats=1 -max_len=${A_MAX_LEN}
                                  -timeout=10 -rss_limit_mb=2048 ${found} ${A_CORPUS})
  else()
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${A_SECONDS} ${A_CORPUS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()

# Include folders. Includes are rooted at the repository ("scframework/core/IntBuffer.h"), yet a target sees
# only its own folder and the folders of the targets it links, not the whole tree: each target gets include
# roots of its own, ${PROJECT_BINARY_DIR}/include/<target> and include-generated/<target>, each holding one
# link from the target folder's rooted path to the folder (or to its generated files), given to the target
# and, for a library, to whoever links it. Test programs see the whole tests folder (shared test helpers).
# tessel_add_include_roots() runs once at the end of the top-level CMakeLists.txt, over every target of
# the build, so that targets need nothing of their own for it.
function(_tessel_link_folder link folder)
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(current STREQUAL folder)
      return()
    endif()
    file(REMOVE ${link})
  endif()
  file(CREATE_LINK ${folder} ${link} SYMBOLIC)
endfunction()

function(tessel_target_include_root target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(rel STREQUAL "" OR rel MATCHES "^\\.\\.")
    return()
  endif()
  if(rel MATCHES "^tests(/|$)")
    set(rel tests)
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(genroot ${PROJECT_BINARY_DIR}/include-generated/${target})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated/${rel})
  _tessel_link_folder(${root}/${rel} ${PROJECT_SOURCE_DIR}/${rel})
  _tessel_link_folder(${genroot}/${rel} ${PROJECT_BINARY_DIR}/generated/${rel})
  set(scope PUBLIC)
  if(type STREQUAL EXECUTABLE)
    set(scope PRIVATE)
  endif()
  target_include_directories(${target} ${scope} ${root} ${genroot})
  # __FILE__ names a header by its place in the tree, not by the link it was found through.
  target_compile_options(${target} ${scope} $<$<COMPILE_LANGUAGE:C,CXX>:-fmacro-prefix-map=${root}/=
                                                                     -fmacro-prefix-map=${genroot}/=>)
endfunction()

function(_tessel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tessel_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tessel_add_include_roots)
  _tessel_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    tessel_target_include_root(${t})
  endforeach()
endfunction()

# tessel_use_headers(target lib ...): the target sees the headers of the libraries without linking them (a
# program that finds a library only at run time, a test that compiles one source of a library).
function(tessel_use_headers target)
  foreach(lib IN LISTS ARGN)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
endfunction()
