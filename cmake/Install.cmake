# Installation of the executable, its documentation and the decoder libraries.
#
# Three install components:
#   runtime      the executable, its companion tdx-evidence-check and the
#                run-time measurement writer tdx-evidence-measure, their
#                man pages and bash completions, the JSON schemas of their
#                documents and the README;
#   emulator     tdx-emulated-td, the emulated trust domain, with its man page
#                and bash completion;
#   development  the quote decoder, the event-log parser, the register
#                replay and the quote verification as static libraries
#                with their headers, a CMake
#                package configuration and a pkg-config file, for verifiers
#                written in C++:
#                  find_package(tdx-evidence)
#                  target_link_libraries(app PRIVATE tdx-evidence::quote_decoder)
#                or
#                  c++ -std=c++20 app.cpp $(pkg-config --cflags --libs tdx-evidence)
#                The replay and the verification link OpenSSL's libcrypto:
#                tdx-evidence::replay and tdx-evidence::verify bring it
#                (find_dependency), and pkg-config requires it, so that
#                the plain flags above link them.
#
# Libraries go to CMAKE_INSTALL_LIBDIR, on Debian the multiarch directory
# (lib/x86_64-linux-gnu) below any prefix (TdxEvidence.cmake).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# --- runtime ---------------------------------------------------------------

# The man pages are kept as roff; the build fills in the version
# (build/man/NAME.1), compresses each for installation and, where groff is
# at hand, renders it as text (build/man/NAME.1.txt).
set(TDX_MAN_DIR "${PROJECT_BINARY_DIR}/man")
find_program(TDX_GROFF groff)
set(TDX_MAN_OUTPUTS "")
function(tdx_man_page name component)
  set(source "${TDX_MAN_DIR}/${name}.1")
  configure_file("${PROJECT_SOURCE_DIR}/man/${name}.1.in" "${source}" @ONLY)
  add_custom_command(
    OUTPUT "${source}.gz"
    COMMAND gzip -9 -n -c "${source}" > "${source}.gz"
    DEPENDS "${source}"
    COMMENT "Compressing the man page ${name}(1)"
    VERBATIM)
  set(outputs ${TDX_MAN_OUTPUTS} "${source}.gz")
  if(TDX_GROFF)
    list(APPEND outputs "${source}.txt")
    add_custom_command(
      OUTPUT "${source}.txt"
      COMMAND ${CMAKE_COMMAND} -E env GROFF_NO_SGR=1 "${TDX_GROFF}" -man -Tutf8 -P-c -ww "${source}" > "${source}.txt"
      DEPENDS "${source}"
      COMMENT "Rendering the man page ${name}(1)"
      VERBATIM)
  endif()
  set(TDX_MAN_OUTPUTS ${outputs} PARENT_SCOPE)
  install(FILES "${source}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# A program with its man page (man/NAME.1.in) and its bash completion
# (completion/NAME.bash), in the install component `component`. A macro, so
# that the man page's outputs reach the scope of the caller.
macro(tdx_install_program name component)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  tdx_man_page(${name} ${component})
  install(FILES "${PROJECT_SOURCE_DIR}/completion/${name}.bash"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${name}
          COMPONENT ${component})
endmacro()

tdx_install_program(tdx-evidence runtime)

install(FILES "${PROJECT_SOURCE_DIR}/README.md"
              "${PROJECT_SOURCE_DIR}/docs/schema/attest.schema.json"
              "${PROJECT_SOURCE_DIR}/docs/schema/parse-quote.schema.json"
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)

# The companion, tdx-evidence-check, goes into the same package (where it is
# built: TDX_EVIDENCE_CHECK); the static tarball stays the tool alone.
if(TARGET tdx-evidence-check AND NOT TDX_EVIDENCE_STATIC)
  tdx_install_program(tdx-evidence-check runtime)
  install(FILES "${PROJECT_SOURCE_DIR}/docs/schema/check-findings.schema.json"
                "${PROJECT_SOURCE_DIR}/docs/schema/check-log.schema.json"
          DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT runtime)
endif()

# The run-time measurement writer, tdx-evidence-measure, where it is built
# (TDX_EVIDENCE_MEASURE), into the same package.
if(TARGET tdx-evidence-measure AND NOT TDX_EVIDENCE_STATIC)
  tdx_install_program(tdx-evidence-measure runtime)
endif()

# --- emulator --------------------------------------------------------------

# The emulated trust domain, where it is built (TDX_EVIDENCE_EMULATOR): the
# launcher, its man page and its bash completion. Its default
# event log is built into it.
if(TARGET tdx-emulated-td)
  tdx_install_program(tdx-emulated-td emulator)
endif()
add_custom_target(man ALL DEPENDS ${TDX_MAN_OUTPUTS})

# --- development -----------------------------------------------------------

set(TDX_EXPORTED_LIBRARIES tdx_support tdx_quote_decoder tdx_measurement_log)
set_target_properties(tdx_support PROPERTIES EXPORT_NAME support)
set_target_properties(tdx_quote_decoder PROPERTIES EXPORT_NAME quote_decoder)
set_target_properties(tdx_measurement_log PROPERTIES EXPORT_NAME measurement_log)
# The replay, where it is built (TDX_EVIDENCE_REPLAY, src/replay).
set(TDX_CONFIG_DEPENDENCIES "")
set(TDX_PC_REPLAY_LIBS "")
set(TDX_PC_REQUIRES "")
if(TARGET tdx_replay)
  list(APPEND TDX_EXPORTED_LIBRARIES tdx_replay)
  set_target_properties(tdx_replay PROPERTIES EXPORT_NAME replay)
  set(TDX_CONFIG_DEPENDENCIES "include(CMakeFindDependencyMacro)\nfind_dependency(OpenSSL COMPONENTS Crypto)\n")
  set(TDX_PC_REPLAY_LIBS "-ltdx_replay ")
  # A static archive passes on no library of its own: whoever links it
  # names libcrypto, which plain `pkg-config --libs` must therefore give.
  set(TDX_PC_REQUIRES "Requires: libcrypto")
endif()
# The verification, built where the replay is (both need libcrypto).
if(TARGET tdx_verify)
  list(APPEND TDX_EXPORTED_LIBRARIES tdx_verify)
  set_target_properties(tdx_verify PROPERTIES EXPORT_NAME verify)
  set(TDX_PC_REPLAY_LIBS "-ltdx_verify ${TDX_PC_REPLAY_LIBS}")
endif()
# The headers use std::span and other C++20 library parts.
target_compile_features(tdx_support INTERFACE cxx_std_20)
# The same names inside this build, for a project that adds this one as a
# subdirectory instead of installing it.
foreach(lib IN LISTS TDX_EXPORTED_LIBRARIES)
  get_target_property(export_name ${lib} EXPORT_NAME)
  add_library(tdx-evidence::${export_name} ALIAS ${lib})
endforeach()

set(TDX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/tdx-evidence")
set(TDX_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS ${TDX_EXPORTED_LIBRARIES}
        EXPORT tdx-evidenceTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# The public headers are the folder include/tdx-evidence as it stands: the
# decoders', the replay's and the verification's interfaces, the error values and byte views
# they use, and the text helpers (lowercase hex, Base64) that a verifier
# printing their fields wants, with the quoting of texts that the
# verification's messages use. What only the tool and its tests use (the
# kernel seam, the large-block allocator, the rest of UTF-8, the quote
# encoder) has its headers in src/ and its code in libraries that are not
# installed (tdx_tool_support, tdx_quote_encoder). Consumers include
# <tdx-evidence/quote_decoder.h> and so on.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/tdx-evidence"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        COMPONENT development)

install(EXPORT tdx-evidenceTargets
        NAMESPACE tdx-evidence::
        DESTINATION "${TDX_INSTALL_CMAKEDIR}"
        COMPONENT development)
file(WRITE "${PROJECT_BINARY_DIR}/tdx-evidenceConfig.cmake"
  "# tdx-evidence: the TDX quote decoder, the TCG event-log parser, the\n"
  "# register replay and the quote verification.\n"
  "# Imported targets: tdx-evidence::quote_decoder, tdx-evidence::measurement_log,\n"
  "# tdx-evidence::replay and tdx-evidence::verify (with OpenSSL's libcrypto)\n"
  "# and tdx-evidence::support, which they all link.\n"
  "${TDX_CONFIG_DEPENDENCIES}"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/tdx-evidenceTargets.cmake\")\n")
# Before 1.0 a minor release may change the decoders' interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tdx-evidenceConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tdx-evidenceConfig.cmake"
              "${PROJECT_BINARY_DIR}/tdx-evidenceConfigVersion.cmake"
        DESTINATION "${TDX_INSTALL_CMAKEDIR}"
        COMPONENT development)

# The pkg-config file finds the prefix from its own place, so that the
# installed tree may be moved (or installed with --prefix elsewhere).
file(RELATIVE_PATH TDX_PC_PREFIX_FROM_PCDIR "/prefix/${TDX_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" TDX_PC_PREFIX_FROM_PCDIR "${TDX_PC_PREFIX_FROM_PCDIR}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/tdx-evidence.pc.in" "${PROJECT_BINARY_DIR}/tdx-evidence.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tdx-evidence.pc"
        DESTINATION "${TDX_INSTALL_PKGCONFIGDIR}"
        COMPONENT development)
