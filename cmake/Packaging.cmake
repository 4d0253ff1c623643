# Release packaging: the Debian package and the static tarball.
#
# `cpack` in a dynamically linked build makes two Debian packages, built
# from the install components of Install.cmake:
#   tdx-evidence      the hardened executable and its companion
#                     tdx-evidence-check, their man pages, completions and
#                     schemas; its dependencies are computed by dpkg-shlibdeps
#                     (dpkg-dev): the C library, the C++ runtime being linked
#                     in, and OpenSSL's libcrypto for the companion alone;
#   tdx-evidence-dev  the decoder and replay libraries, headers and CMake
#                     configuration;
# each with the copyright file and changelog of cmake/debian/, so that
# lintian reports no error on either.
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

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tdx-evidence-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  # The replay's archive links OpenSSL's libcrypto.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS libssl-dev)
  string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "TDX quote decoder and TCG event-log parser (static libraries)\n"
    "The decoders of tdx-evidence as static C++20 libraries with their headers\n"
    "and a CMake package configuration: find_package(tdx-evidence), then link\n"
    "tdx-evidence::quote_decoder or tdx-evidence::measurement_log, or\n"
    "tdx-evidence::replay, the replay of RTMRs from their events (libcrypto).")

  # Each package's documentation folder holds the machine-readable copyright
  # file and the changelog that Debian requires (changelog.gz: the packages
  # are native, their version has no Debian revision), from cmake/debian/.
  set(TDX_DEBIAN_SOURCE "${PROJECT_SOURCE_DIR}/cmake/debian")
  set(TDX_DEBIAN_CHANGELOG "${PROJECT_BINARY_DIR}/debian/changelog.gz")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${TDX_DEBIAN_SOURCE}/changelog")
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian")
  execute_process(COMMAND gzip -9 -n -c "${TDX_DEBIAN_SOURCE}/changelog" OUTPUT_FILE "${TDX_DEBIAN_CHANGELOG}"
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" upper)
    install(FILES "${TDX_DEBIAN_SOURCE}/copyright" "${TDX_DEBIAN_CHANGELOG}"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
            COMPONENT ${component})
  endforeach()
endif()

include(CPack)
