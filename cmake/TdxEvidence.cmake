# Build settings shared by every target of the project.

set(TDX_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wcast-qual
  -Wformat=2 -Wundef -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  -Wimplicit-fallthrough -Wmissing-declarations)
if(TDX_EVIDENCE_WERROR)
  list(APPEND TDX_WARNINGS -Werror)
endif()
# The same for the one C program (the benchmark's floor).
set(TDX_C_WARNINGS ${TDX_WARNINGS})
list(REMOVE_ITEM TDX_C_WARNINGS -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
# Test code builds strings and vectors in ways that GCC 12 at -O3 misjudges
# as overlapping or out-of-bounds copies inside libstdc++ (false positives of
# -Wrestrict, -Warray-bounds and -Wstringop-*), and std::regex's std::function
# members under the sanitizers as used uninitialized (-Wmaybe-uninitialized);
# the tool's own libraries keep them.
set(TDX_TEST_WARNINGS ${TDX_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TDX_TEST_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow
       -Wno-maybe-uninitialized)
endif()

if(TDX_EVIDENCE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TDX_EVIDENCE_FUZZ needs clang (libFuzzer)")
  endif()
  set(TDX_EVIDENCE_SANITIZE "address,undefined")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TDX_EVIDENCE_SANITIZE)
  add_compile_options(-fsanitize=${TDX_EVIDENCE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TDX_EVIDENCE_SANITIZE})
endif()

if(TDX_EVIDENCE_HARDEN AND NOT TDX_EVIDENCE_SANITIZE AND NOT TDX_EVIDENCE_FUZZ)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection=full)
  # _FORTIFY_SOURCE needs optimisation; level 3 needs GCC 12 and glibc 2.34.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  if(NOT TDX_EVIDENCE_STATIC)
    include(CheckPIESupported)
    check_pie_supported()
  endif()
endif()

# Every function in a section of its own in optimised builds, so that the
# linker can lay out the tool's code in the order that a short run executes
# it (src/tdx-evidence.order, src/CMakeLists.txt).
if(NOT TDX_EVIDENCE_SANITIZE AND NOT TDX_EVIDENCE_FUZZ)
  add_compile_options($<$<CONFIG:Release>:-ffunction-sections>)
endif()

# The emulated trust domain and the fixtures it shares with the tests are
# built at -O1 in optimised builds: they wait on FUSE and the kernel, and
# -O3 made them half of the quick start's build time.
set(TDX_FIXTURE_OPTIMIZATION $<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>>:-O1>)

# Libraries install to Debian's multiarch folder (lib/x86_64-linux-gnu)
# below any prefix, where the Debian package holds them and where Debian's
# linker, pkg-config and CMake look below /usr and /usr/local alike;
# GNUInstallDirs would choose it for the prefix /usr alone, so that a build
# with the default prefix packaged them in /usr/lib. Set before anything
# includes GNUInstallDirs; a CMAKE_INSTALL_LIBDIR given stands.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()

# tdx_require(FOUND PRODUCT WHAT PACKAGE OPTION): ends the configuration when
# a product that is on lacks a dependency, naming the Debian package that
# brings it and the option that leaves the product out.
function(tdx_require found product what package option)
  if(NOT ${found})
    message(FATAL_ERROR "${product} needs ${what}: install the Debian package ${package}, "
                        "or configure with -D${option}=OFF to build without it")
  endif()
endfunction()

# tdx_emulator_default(VAR): sets VAR to the default of TDX_EVIDENCE_EMULATOR,
# ON where pkg-config finds libfuse3. A macro, so that the imported target
# PkgConfig::FUSE3 is made in the top directory, where src/emulator/ sees it.
macro(tdx_emulator_default var)
  # The option once meant "the emulator without the tests", OFF by default;
  # a build folder configured then would keep that OFF.
  get_property(tdx_emulator_help CACHE TDX_EVIDENCE_EMULATOR PROPERTY HELPSTRING)
  if(tdx_emulator_help MATCHES "^Build the emulated trust domain \\(emulator.\\) without the tests$")
    unset(TDX_EVIDENCE_EMULATOR CACHE)
  endif()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
  endif()
  if(FUSE3_FOUND)
    set(${var} ON)
  else()
    set(${var} OFF)
    if(NOT DEFINED CACHE{TDX_EVIDENCE_EMULATOR})
      message(STATUS "libfuse3 not found (install libfuse3-dev): tdx-emulated-td is not built; "
                     "the end-to-end tests will skip (and fail under CI)")
    endif()
  endif()
endmacro()

# The one root of the tree's own #include "..." paths: src/, below which
# an include names its header by its path.
set(TDX_INCLUDE_ROOTS "${PROJECT_SOURCE_DIR}/src")

# tdx_library(NAME [OBJECT] SOURCES... [DEPS targets...]): one component
# library, a static archive, or with OBJECT an object library whose code goes
# into the archives of the libraries that link it.
function(tdx_library name)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  # include/: the installed headers (<tdx-evidence/...>); the include roots:
  # the others.
  list(TRANSFORM TDX_INCLUDE_ROOTS REPLACE "(.+)" "$<BUILD_INTERFACE:\\1>" OUTPUT_VARIABLE roots)
  target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>" ${roots})
  target_compile_options(${name} PRIVATE ${TDX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tdx_test(NAME SOURCES... [DEPS targets...] [LABELS labels...]): one GoogleTest
# executable, its cases registered with CTest.
function(tdx_test name)
  if(NOT TDX_EVIDENCE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TDX_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tdx_testing GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TDX_EVIDENCE_BIN="$<TARGET_FILE:tdx-evidence>"
    TDX_EVIDENCE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} tdx-evidence)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}")
endfunction()
