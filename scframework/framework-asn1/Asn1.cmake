# Generation of C++ classes from our ASN.1 modules with esnacc, mended and built into one library.
#
# tessel_asn1_module(NAME <target>
#     MODULES <file.asn1> ...            modules of this library, generated in one esnacc run
#     [NAMESPACE <ns>]                   C++ namespace of all MODULES (else their --snacc directives)
#     [IMPORTS <file.asn1> ...]          modules that MODULES import but that are not generated here
#                                        (modules of other targets, declaration stubs)
#     [HEADERS <stub.h>=<rooted.h> ...]  a generated #include "stub.h" becomes #include "rooted.h":
#                                        the header of a hand-written type that a stub module declares
#     [MENDS <script.py> ...]            further mend scripts of the module, run after the common ones
#     [SOURCES <file.cpp> ...]           hand-written sources of the library
#     [DEPENDS <target> ...])            libraries this one links (other ASN.1 modules, sc_core)
#
# The classes are generated into ${PROJECT_BINARY_DIR}/generated/<source folder of the module>, so
# "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h" is included rooted
# at the repository like any of our headers. Generated headers name each other by their bare file
# name, so the generation folder is on the include path too (as a system folder: the generated code
# is not ours and is held to no warning policy; the mend step marks its headers as system headers).
# Generated files are never edited by hand: every fix is a mend in tools/asn1_mend.py or MENDS.

find_program(TESSEL_ESNACC esnacc REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Cache entries, so that modules outside this folder (tests) see them too.
set(TESSEL_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
set(TESSEL_ASN1_MEND ${CMAKE_CURRENT_LIST_DIR}/tools/asn1_mend.py CACHE INTERNAL "")

# The runtime headers as system headers: with -I instead, C++20 warns about enum conversions in them.
# Debian's static libcxxasn1.a is not position-independent and cannot go into our shared
# deliverable, so the shared runtime is linked (PkgConfig::ESNACC names the .so).
# A build without pkg-config's runtime (the Windows cross-build compiles it from source) names its
# own runtime target in TESSEL_ESNACC_RUNTIME_TARGET; its include folder must then be SYSTEM too.
if(NOT TARGET tessel_esnacc)
  add_library(tessel_esnacc INTERFACE)
  if(TESSEL_ESNACC_RUNTIME_TARGET)
    target_link_libraries(tessel_esnacc INTERFACE ${TESSEL_ESNACC_RUNTIME_TARGET})
  else()
    target_include_directories(tessel_esnacc SYSTEM INTERFACE ${ESNACC_INCLUDE_DIRS})
    target_link_libraries(tessel_esnacc INTERFACE PkgConfig::ESNACC)
  endif()
  # The Windows runtime is static. Its headers mark their classes dllimport wherever WIN32 is defined, which the
  # system headers do: a source that includes them before the ASN.1 headers would otherwise look for a DLL.
  if(WIN32)
    target_compile_definitions(tessel_esnacc INTERFACE SNACCDLL_NONE)
  endif()
endif()

function(tessel_asn1_module)
  cmake_parse_arguments(A "" "NAME;NAMESPACE" "MODULES;IMPORTS;HEADERS;MENDS;SOURCES;DEPENDS" ${ARGN})
  if(NOT A_NAME OR NOT A_MODULES)
    message(FATAL_ERROR "tessel_asn1_module: NAME and MODULES are required")
  endif()

  # One generation folder per library, mirroring the source folder of its first module.
  list(GET A_MODULES 0 first)
  get_filename_component(first ${first} ABSOLUTE)
  get_filename_component(srcdir ${first} DIRECTORY)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${srcdir})
  set(gendir ${PROJECT_BINARY_DIR}/generated/${rel})
  set(impdir ${PROJECT_BINARY_DIR}/asn1-imports/${A_NAME})
  # The generation step runs in its generation folder: the Makefiles generator enters a custom command's
  # working folder before running any of its commands, so the folder must exist before the build starts.
  file(MAKE_DIRECTORY ${gendir})

  set(modules)
  set(gen_sources)
  set(gen_headers)
  foreach(m IN LISTS A_MODULES)
    get_filename_component(m ${m} ABSOLUTE)
    get_filename_component(base ${m} NAME_WE)
    get_filename_component(mdir ${m} DIRECTORY)
    if(NOT mdir STREQUAL srcdir)
      message(FATAL_ERROR "tessel_asn1_module(${A_NAME}): all MODULES must lie in one folder")
    endif()
    list(APPEND modules ${m})
    list(APPEND gen_sources ${gendir}/${base}.cpp)
    list(APPEND gen_headers ${gendir}/${base}.h)
  endforeach()

  # esnacc parses every .asn1 file of an -I folder, so the imported modules get a folder of their own.
  set(imports)
  foreach(m IN LISTS A_IMPORTS)
    get_filename_component(m ${m} ABSOLUTE)
    list(APPEND imports ${m})
  endforeach()

  set(ns_args)
  if(A_NAMESPACE)
    set(ns_args -ns ${A_NAMESPACE}) # two arguments: "-ns=x" is not understood
  endif()
  set(imp_args)
  if(imports)
    set(imp_args -I ${impdir})
  endif()
  set(mend_args)
  foreach(m IN LISTS imports)
    list(APPEND mend_args --import-file ${m})
  endforeach()
  foreach(h IN LISTS A_HEADERS)
    list(APPEND mend_args --header ${h})
  endforeach()
  foreach(s IN LISTS A_MENDS)
    get_filename_component(s ${s} ABSOLUTE)
    list(APPEND mend_args --extra ${s})
  endforeach()
  set(extra_mends)
  foreach(s IN LISTS A_MENDS)
    get_filename_component(s ${s} ABSOLUTE)
    list(APPEND extra_mends ${s})
  endforeach()

  # Relative module paths keep the build tree out of the generated #include lines and guards;
  # esnacc writes into the current folder, so it runs inside the generation folder.
  set(rel_modules)
  foreach(m IN LISTS modules)
    file(RELATIVE_PATH r ${gendir} ${m})
    list(APPEND rel_modules ${r})
  endforeach()

  # Each import is copied under a prefix: esnacc drops a module given on its command line whose
  # file name ends with the file name of an import ("cryptographicinformationframework.asn1" and
  # "informationframework.asn1"). The mend step takes the prefix off the generated #include lines.
  set(copy_imports)
  foreach(m IN LISTS imports)
    get_filename_component(n ${m} NAME)
    list(APPEND copy_imports COMMAND ${CMAKE_COMMAND} -E copy ${m} ${impdir}/imported_${n})
  endforeach()
  add_custom_command(
    OUTPUT ${gen_sources} ${gen_headers}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${impdir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gendir} ${impdir}
    ${copy_imports}
    COMMAND ${TESSEL_ESNACC} -C ${ns_args} ${imp_args} ${rel_modules}
    COMMAND ${TESSEL_PYTHON} ${TESSEL_ASN1_MEND} ${mend_args} ${gen_sources} ${gen_headers}
    WORKING_DIRECTORY ${gendir}
    DEPENDS ${modules} ${imports} ${TESSEL_ASN1_MEND} ${extra_mends}
    COMMENT "Generating and mending ASN.1 classes of ${A_NAME}"
    VERBATIM)

  # Generated code is compiled without our warning flags; the hand-written sources get them.
  set_source_files_properties(${gen_sources} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
  add_library(${A_NAME} STATIC ${gen_sources} ${A_SOURCES})
  target_include_directories(${A_NAME} SYSTEM PUBLIC ${gendir})
  # sc_asn1_support (support/) holds what the mended code calls and the runtime mends.
  target_link_libraries(${A_NAME} PUBLIC sc_asn1_support ${A_DEPENDS} PRIVATE tessel_warnings)
  # Exceptions carry __FILE__; name files by their place in the tree, not by this machine's paths.
  # The build folder may lie inside the source folder; of several matching maps the last one counts.
  target_compile_options(${A_NAME} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
                                           -fmacro-prefix-map=${PROJECT_BINARY_DIR}/generated/=)
endfunction()
