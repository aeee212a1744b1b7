# Deployment values: compiled into the program, never read at run time.
set(QUILLET_WEB_HOST "app.quillet.io" CACHE STRING "The service's web host (serves the page and updates)")
set(QUILLET_PREVIEW_HOST "preview.quillet.io" CACHE STRING "The preview web host")
set(QUILLET_IDENTIFIER "io.quillet.app" CACHE STRING "Reverse-domain application identifier")
set(QUILLET_FRONTEND "release" CACHE STRING "Front-end origin: release (web host over HTTPS) or development (http://127.0.0.1:3100/)")
set_property(CACHE QUILLET_FRONTEND PROPERTY STRINGS release development)
# The development key's secret half lives only in tests/fixtures/updater.
set(QUILLET_DEV_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkY5NzM4QTk1MkQyQkUzMwpSV1F6dnRKU3FUaVgvNjltVFkxeDNDR2xMdzJNZUxmdmVFZ015ZWJ1ejZHdVIrZlpwZ0JsOWFxZQo=")
set(QUILLET_UPDATER_PUBKEY "" CACHE STRING "Update-signing public key: base64 of a minisign public-key file")
set(QUILLET_VERSION "${PROJECT_VERSION}" CACHE STRING "The version the program reports and updates from (SemVer)")
set(QUILLET_RELEASE OFF CACHE BOOL "A release build: refuses to configure without an explicit updater key")

# The platform words of the update manifest's keys ("<os>-<arch>-<bundle kind>", then
# "<os>-<arch>"), from the platform this build targets: a macOS build looks for its
# .app, a Linux build for its marked folder, so one manifest serves both.
if(APPLE)
  set(quillet_default_os darwin)
  set(quillet_default_bundle_kind app)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" quillet_default_os)
  set(quillet_default_bundle_kind folder)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" quillet_default_arch)
if(quillet_default_arch MATCHES "^(x86_64|amd64|x64)$")
  set(quillet_default_arch x86_64)
elseif(quillet_default_arch MATCHES "^(aarch64|arm64)$")
  set(quillet_default_arch aarch64)
elseif(quillet_default_arch MATCHES "^i[3-6]86$")
  set(quillet_default_arch i686)
elseif(quillet_default_arch MATCHES "^armv7")
  set(quillet_default_arch armv7)
endif()
set(QUILLET_UPDATER_OS "${quillet_default_os}" CACHE STRING "Operating-system word of the update manifest's platform keys")
set(QUILLET_UPDATER_ARCH "${quillet_default_arch}" CACHE STRING "Architecture word of the update manifest's platform keys")
set(QUILLET_UPDATER_BUNDLE_KIND "${quillet_default_bundle_kind}" CACHE STRING
    "Bundle-kind word of the update manifest's first platform key (app: a macOS .app; folder: the marked folder)")
foreach(word IN ITEMS QUILLET_UPDATER_OS QUILLET_UPDATER_ARCH QUILLET_UPDATER_BUNDLE_KIND)
  # The words are joined with "-" into keys and replace URL placeholders.
  if(NOT ${word} MATCHES "^[a-z0-9_]+$")
    message(FATAL_ERROR "${word} `${${word}}` must be lower-case letters, digits and underscores")
  endif()
endforeach()

if(QUILLET_RELEASE AND QUILLET_UPDATER_PUBKEY STREQUAL "")
  message(FATAL_ERROR "A release build needs -DQUILLET_UPDATER_PUBKEY=<base64 of the minisign public key file>")
endif()
if(QUILLET_UPDATER_PUBKEY STREQUAL "")
  set(QUILLET_EFFECTIVE_UPDATER_PUBKEY "${QUILLET_DEV_UPDATER_PUBKEY}")
else()
  set(QUILLET_EFFECTIVE_UPDATER_PUBKEY "${QUILLET_UPDATER_PUBKEY}")
endif()

# quillet_deployment_source(OUT var NAME n WEB_HOST h PREVIEW_HOST p IDENTIFIER i FRONTEND f
#                           PUBKEY k [VERSION v] [CERTIFICATE pem-file]
#                           [OS word] [ARCH word] [BUNDLE_KIND word])
# Writes a source defining quillet::app::deployment() with those values, so one tree
# can link the shipped program and local test/demo variants side by side: only this
# generated source differs between variants. VERSION defaults to QUILLET_VERSION, the
# platform words to QUILLET_UPDATER_OS, _ARCH and _BUNDLE_KIND.
# Beside it goes deployment_<n>.build-info.json (identifier, version, web host, updater
# key, manifest platform key), which scripts/package reads to write the bundle marker
# and the manifest entry of that executable.
set(QUILLET_DEPLOYMENT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/deployment.cpp.in)
function(quillet_deployment_source)
  cmake_parse_arguments(D "" "OUT;NAME;WEB_HOST;PREVIEW_HOST;IDENTIFIER;FRONTEND;PUBKEY;CERTIFICATE;VERSION;OS;ARCH;BUNDLE_KIND"
                        "" ${ARGN})
  if(NOT D_VERSION)
    set(D_VERSION "${QUILLET_VERSION}")
  endif()
  foreach(word IN ITEMS OS ARCH BUNDLE_KIND)
    if(NOT D_${word})
      set(D_${word} "${QUILLET_UPDATER_${word}}")
    endif()
    if(NOT D_${word} MATCHES "^[a-z0-9_]+$")
      message(FATAL_ERROR "The platform word ${word} `${D_${word}}` must be lower-case letters, digits and underscores")
    endif()
  endforeach()
  if(NOT D_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
    message(FATAL_ERROR "The version `${D_VERSION}` is not a semantic version (MAJOR.MINOR.PATCH[-pre][+build])")
  endif()
  if(D_FRONTEND STREQUAL "release")
    set(RELEASE_ORIGIN true)
  else()
    set(RELEASE_ORIGIN false)
  endif()
  set(WEB_HOST "${D_WEB_HOST}")
  set(PREVIEW_HOST "${D_PREVIEW_HOST}")
  set(IDENTIFIER "${D_IDENTIFIER}")
  set(PUBKEY "${D_PUBKEY}")
  set(CERTIFICATE_FILE "${D_CERTIFICATE}")
  set(VERSION "${D_VERSION}")
  set(UPDATER_OS "${D_OS}")
  set(UPDATER_ARCH "${D_ARCH}")
  set(UPDATER_BUNDLE_KIND "${D_BUNDLE_KIND}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/deployment_${D_NAME}.cpp)
  configure_file(${QUILLET_DEPLOYMENT_TEMPLATE} ${out} @ONLY)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deployment_${D_NAME}.build-info.json
       CONTENT "{\"identifier\": \"${D_IDENTIFIER}\", \"version\": \"${D_VERSION}\", \"web_host\": \"${D_WEB_HOST}\", \"pubkey\": \"${D_PUBKEY}\", \"platform\": \"${D_OS}-${D_ARCH}-${D_BUNDLE_KIND}\"}\n")
  set(${D_OUT} ${out} PARENT_SCOPE)
endfunction()
