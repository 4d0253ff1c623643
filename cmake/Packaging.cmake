# Release packaging: the Debian package and the static tarball.
#
# `cpack` in a dynamically linked build makes three Debian packages, built
# from the install components of Install.cmake:
#   tdx-evidence      the hardened executable and its companion
#                     tdx-evidence-check, their man pages, completions and
#                     schemas; its dependencies are computed by dpkg-shlibdeps
#                     (dpkg-dev): the C library, the C++ runtime being linked
#                     in, and OpenSSL's libcrypto for the companion alone;
#   tdx-evidence-emulator
#                     tdx-emulated-td, the emulated trust domain, with its man
#                     page and completion (libfuse3, libcrypto, the C++ runtime;
#                     also computed), where the build has it;
#   tdx-evidence-dev  the decoder and replay libraries, headers and CMake
#                     configuration;
# each with its copyright file and changelog (cmake/debian/, the emulator's
# in cmake/debian/emulator/), so that lintian reports no error on any.
# `cpack` in a TDX_EVIDENCE_STATIC build makes the tarball of the static
# executable with its man page (and completion, schemas, README), laid out as
# an install prefix, and a SHA-256 checksum file beside it. Debian policy
# forbids static glibc in packages, hence the two forms.
# scripts/release builds both.

# The address is also the one of cmake/debian/copyright and changelog.
set(TDX_EVIDENCE_MAINTAINER "tdx-evidence developers <tdx-evidence@users.noreply.example.org>")

set(CPACK_PACKAGE_NAME tdx-evidence)
set(CPACK_PACKAGE_VENDOR "tdx-evidence developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${TDX_EVIDENCE_MAINTAINER}")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(TDX_EVIDENCE_STATIC)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME "tdx-evidence-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}-static")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL runtime)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  if(TARGET tdx-emulated-td)
    list(INSERT CPACK_COMPONENTS_ALL 1 emulator)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TDX_EVIDENCE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  # Each package's description: its synopsis line, then the extended text.
  # CPackDeb puts the project-wide summary in front of both unless that
  # summary is CPack's placeholder, which is therefore what it is set to.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tdx-evidence)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Intel TDX attestation evidence: quotes and RTMR0 events\n"
    "tdx-evidence runs inside an Intel TDX trust domain. 'attest' obtains a TDX\n"
    "quote that binds up to 64 bytes of report data, through the configfs TSM\n"
    "report interface or the TDX guest device, and writes it with the RTMR0\n"
    "events of the CCEL event log as one JSON file. 'parse-quote' decodes a\n"
    "version 4 quote and writes its report data, TD attributes, MRTD and RTMRs.\n"
    "It verifies no signature: its output is evidence for a remote verifier.\n"
    "The companion tdx-evidence-check says why a guest gives no quote, whether\n"
    "an attest document holds together (its event log replays to the quote's\n"
    "RTMR0), and what each event of a CCEL event log says.")

  set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME tdx-evidence-emulator)
  set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_EMULATOR_PACKAGE_SHLIBDEPS ON)
  string(CONCAT CPACK_COMPONENT_EMULATOR_DESCRIPTION
    "emulated Intel TDX trust domain for testing attestation software\n"
    "tdx-emulated-td runs a command in a private mount namespace that shows the\n"
    "attestation interfaces of an Intel TDX guest as Linux presents them: the\n"
    "configfs TSM report interface, the TDX guest device, the CCEL event log\n"
    "with its ACPI table and the tdx_guest CPU flag. Its quotes are well-formed\n"
    "version 4 quotes whose RTMRs agree with the served event log, signed by no\n"
    "real key. Kernel states and failures can be chosen on the command line.\n"
    "It runs as root, or as any user where unprivileged user namespaces and\n"
    "FUSE are allowed.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tdx-evidence-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  # The replay's archive links OpenSSL's libcrypto; the collateral fetch's
  # libcurl.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev, libcurl4-openssl-dev")
  # The appraisal's archive links libjwt.
  if(TARGET tdx_appraisal)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev, libcurl4-openssl-dev, libjwt-dev")
  endif()
  string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "TDX quote decoder and TCG event-log parser (static libraries)\n"
    "The decoders of tdx-evidence as static C++20 libraries with their headers\n"
    "and a CMake package configuration: find_package(tdx-evidence), then link\n"
    "tdx-evidence::quote_decoder or tdx-evidence::measurement_log, or\n"
    "tdx-evidence::replay, the replay of RTMRs from their events (libcrypto).")

  # Each package's documentation folder holds the machine-readable copyright
  # file and the changelog that Debian requires (changelog.gz: the packages
  # are native, their version has no Debian revision), from cmake/debian/
  # (the emulator's own from cmake/debian/emulator/).
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" upper)
    set(source "${PROJECT_SOURCE_DIR}/cmake/debian")
    if(component STREQUAL "emulator")
      string(APPEND source "/emulator")
    endif()
    set(changelog "${PROJECT_BINARY_DIR}/debian/${component}/changelog.gz")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}/changelog")
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian/${component}")
    execute_process(COMMAND gzip -9 -n -c "${source}/changelog" OUTPUT_FILE "${changelog}" COMMAND_ERROR_IS_FATAL ANY)
    install(FILES "${source}/copyright" "${changelog}"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
            COMPONENT ${component})
  endforeach()
endif()

include(CPack)
