# Signing identity of the build.
#
# A packager passes the maker's identity:
#   -DVONELO_SIGNING_ANCHOR=anchor.pem   trust anchor compiled into verifying programs
#   -DVONELO_SIGNING_KEY=key.pem -DVONELO_SIGNING_CERT=cert.pem [-DVONELO_SIGNING_CHAIN=chain.pem]
# With none of them, a development CA and a code-signing leaf (subject OU = team id)
# are generated once under <build>/signing/ and used instead, like local development
# signing: programs built that way trust only that development CA.

set(VONELO_SIGNING_ANCHOR "" CACHE FILEPATH "PEM anchor certificate compiled into programs that verify signatures")
set(VONELO_SIGNING_KEY "" CACHE FILEPATH "PEM private key of the code-signing certificate")
set(VONELO_SIGNING_CERT "" CACHE FILEPATH "PEM code-signing certificate (subject OU = team id)")
set(VONELO_SIGNING_CHAIN "" CACHE FILEPATH "Optional PEM intermediates between the signing certificate and the anchor")

if(VONELO_SIGNING_ANCHOR OR VONELO_SIGNING_KEY OR VONELO_SIGNING_CERT)
  foreach(var VONELO_SIGNING_ANCHOR VONELO_SIGNING_KEY VONELO_SIGNING_CERT)
    if(NOT ${var} OR NOT EXISTS "${${var}}")
      message(FATAL_ERROR "A maker identity needs VONELO_SIGNING_ANCHOR, VONELO_SIGNING_KEY and VONELO_SIGNING_CERT; ${var} is missing")
    endif()
  endforeach()
  set(VONELO_ANCHOR_FILE "${VONELO_SIGNING_ANCHOR}")
  set(VONELO_KEY_FILE "${VONELO_SIGNING_KEY}")
  set(VONELO_CERT_FILE "${VONELO_SIGNING_CERT}")
  set(VONELO_CHAIN_FILE "${VONELO_SIGNING_CHAIN}")
  set(VONELO_DEVELOPMENT_SIGNING OFF)
else()
  set(dev "${CMAKE_BINARY_DIR}/signing")
  set(VONELO_ANCHOR_FILE "${dev}/development-ca.pem")
  set(VONELO_KEY_FILE "${dev}/development-signing.key")
  set(VONELO_CERT_FILE "${dev}/development-signing.pem")
  set(VONELO_CHAIN_FILE "")
  set(VONELO_DEVELOPMENT_SIGNING ON)
  if(NOT EXISTS "${VONELO_CERT_FILE}")
    find_program(OPENSSL_TOOL openssl REQUIRED)
    file(MAKE_DIRECTORY "${dev}")
    file(WRITE "${dev}/leaf.ext"
      "basicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=critical,codeSigning\n"
      "subjectKeyIdentifier=hash\n"
      "authorityKeyIdentifier=keyid\n")
    function(_vonelo_openssl)
      execute_process(COMMAND ${OPENSSL_TOOL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Generating the development signing identity failed: ${err}")
      endif()
    endfunction()
    _vonelo_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650
      -keyout "${dev}/development-ca.key" -out "${VONELO_ANCHOR_FILE}"
      -subj "/O=VoneloVPN Development/CN=VoneloVPN Development CA"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
    _vonelo_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
      -keyout "${VONELO_KEY_FILE}" -out "${dev}/development-signing.csr"
      -subj "/O=VoneloVPN Development/OU=${VONELO_TEAM_ID}/CN=VoneloVPN Development Code Signing")
    _vonelo_openssl(x509 -req -in "${dev}/development-signing.csr" -CA "${VONELO_ANCHOR_FILE}"
      -CAkey "${dev}/development-ca.key" -CAcreateserial -days 3650 -extfile "${dev}/leaf.ext"
      -out "${VONELO_CERT_FILE}.tmp")
    file(CHMOD "${dev}/development-ca.key" "${VONELO_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
    # The certificate appears last, so an interrupted run generates everything again.
    file(RENAME "${VONELO_CERT_FILE}.tmp" "${VONELO_CERT_FILE}")
    message(STATUS "Generated the development signing identity in ${dev}")
  endif()
endif()
message(STATUS "Signing with ${VONELO_CERT_FILE}; anchor ${VONELO_ANCHOR_FILE}")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VONELO_ANCHOR_FILE}")
file(READ "${VONELO_ANCHOR_FILE}" VONELO_ANCHOR_PEM)
set(VONELO_ANCHOR_SOURCE "${CMAKE_BINARY_DIR}/generated/anchor.cpp")
configure_file("${CMAKE_SOURCE_DIR}/platform/codesign/anchor.cpp.in" "${VONELO_ANCHOR_SOURCE}" @ONLY)

# Signs a target's executable after every link under the given identifier.
function(vonelo_sign_target target identifier)
  set(chain_args)
  if(VONELO_CHAIN_FILE)
    set(chain_args --chain "${VONELO_CHAIN_FILE}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND vonelo-codesign sign --identifier ${identifier} --key "${VONELO_KEY_FILE}"
            --cert "${VONELO_CERT_FILE}" ${chain_args} "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${target} as ${identifier}"
    VERBATIM)
  add_dependencies(${target} vonelo-codesign)
endfunction()
