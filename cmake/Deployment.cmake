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

if(QUILLET_RELEASE AND QUILLET_UPDATER_PUBKEY STREQUAL "")
  message(FATAL_ERROR "A release build needs -DQUILLET_UPDATER_PUBKEY=<base64 of the minisign public key file>")
endif()
if(QUILLET_UPDATER_PUBKEY STREQUAL "")
  set(QUILLET_EFFECTIVE_UPDATER_PUBKEY "${QUILLET_DEV_UPDATER_PUBKEY}")
else()
  set(QUILLET_EFFECTIVE_UPDATER_PUBKEY "${QUILLET_UPDATER_PUBKEY}")
endif()

# quillet_deployment_source(OUT var NAME n WEB_HOST h PREVIEW_HOST p IDENTIFIER i FRONTEND f
#                           PUBKEY k [VERSION v] [CERTIFICATE pem-file])
# Writes a source defining quillet::app::deployment() with those values, so one tree
# can link the shipped program and local test/demo variants side by side: only this
# generated source differs between variants. VERSION defaults to QUILLET_VERSION.
# Beside it goes deployment_<n>.build-info.json (identifier, version, web host, updater key),
# which scripts/package reads to write the bundle marker of that executable.
set(QUILLET_DEPLOYMENT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/deployment.cpp.in)
function(quillet_deployment_source)
  cmake_parse_arguments(D "" "OUT;NAME;WEB_HOST;PREVIEW_HOST;IDENTIFIER;FRONTEND;PUBKEY;CERTIFICATE;VERSION" "" ${ARGN})
  if(NOT D_VERSION)
    set(D_VERSION "${QUILLET_VERSION}")
  endif()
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
  set(out ${CMAKE_CURRENT_BINARY_DIR}/deployment_${D_NAME}.cpp)
  configure_file(${QUILLET_DEPLOYMENT_TEMPLATE} ${out} @ONLY)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deployment_${D_NAME}.build-info.json
       CONTENT "{\"identifier\": \"${D_IDENTIFIER}\", \"version\": \"${D_VERSION}\", \"web_host\": \"${D_WEB_HOST}\", \"pubkey\": \"${D_PUBKEY}\"}\n")
  set(${D_OUT} ${out} PARENT_SCOPE)
endfunction()
