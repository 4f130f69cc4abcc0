# Authenticode (SHA-256) signatures on every shipped PE file.
#
# A release is signed with the certificate given at configure time:
#   -DKORVEL_SIGN_PFX=<file.pfx> -DKORVEL_SIGN_PASSWORD_FILE=<file holding its password>
# Without them the build makes a test certificate of its own in
# <build>/signing/ (never committed, never shipped). -DKORVEL_SIGN=OFF
# leaves every file unsigned. The signing time is KORVEL_SOURCE_DATE_EPOCH,
# so a file signs to the same bytes each time; no time stamp is asked for
# (a release adds one: see the README).
option(KORVEL_SIGN "Sign the shipped files" ON)
set(KORVEL_SIGN_PFX "" CACHE FILEPATH "PFX file of the signing certificate (empty: a test certificate made in the build folder)")
set(KORVEL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the PFX file's password")
set(KORVEL_SIGN_DIR ${CMAKE_BINARY_DIR}/signing)
# What the suite verifies the signatures against.
set(KORVEL_SIGN_CERT ${KORVEL_SIGN_DIR}/certificate.pem)

if(KORVEL_SIGN)
  find_program(KORVEL_OSSLSIGNCODE osslsigncode)
  find_program(KORVEL_OPENSSL openssl)
  if(NOT KORVEL_OSSLSIGNCODE OR NOT KORVEL_OPENSSL)
    message(FATAL_ERROR "Signing needs osslsigncode and openssl (Debian packages osslsigncode and openssl): "
                        "run scripts/setup-debian.sh, or configure with -DKORVEL_SIGN=OFF for unsigned files")
  endif()
  if(KORVEL_SIGN_PFX)
    if(NOT KORVEL_SIGN_PASSWORD_FILE)
      message(FATAL_ERROR "KORVEL_SIGN_PFX needs KORVEL_SIGN_PASSWORD_FILE")
    endif()
    set(_pfx ${KORVEL_SIGN_PFX})
    set(_pass ${KORVEL_SIGN_PASSWORD_FILE})
    add_custom_command(OUTPUT ${KORVEL_SIGN_CERT}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_SIGN_DIR}
      COMMAND ${KORVEL_OPENSSL} pkcs12 -in ${_pfx} -passin file:${_pass} -nokeys -clcerts -out ${KORVEL_SIGN_CERT}
      DEPENDS ${_pfx} ${_pass}
      COMMENT "Reading the signing certificate"
      VERBATIM)
  else()
    set(_pfx ${KORVEL_SIGN_DIR}/test.pfx)
    set(_pass ${KORVEL_SIGN_DIR}/test.pass)
    set(_key ${KORVEL_SIGN_DIR}/test-key.pem)
    # The test certificate's password guards nothing.
    file(CONFIGURE OUTPUT ${_pass} CONTENT "test\n")
    add_custom_command(OUTPUT ${_pfx} ${KORVEL_SIGN_CERT}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_SIGN_DIR}
      COMMAND ${KORVEL_OPENSSL} req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650
              -subj "/CN=KorvelGUI test signing (not for release)/O=Korvel"
              -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning"
              -keyout ${_key} -out ${KORVEL_SIGN_CERT}
      COMMAND ${KORVEL_OPENSSL} pkcs12 -export -inkey ${_key} -in ${KORVEL_SIGN_CERT}
              -passout file:${_pass} -out ${_pfx}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${_key}
      COMMENT "Making a test signing certificate"
      VERBATIM)
  endif()
  add_custom_target(signing_certificate DEPENDS ${KORVEL_SIGN_CERT})
  set(KORVEL_SIGN_DEPENDS ${KORVEL_SIGN_CERT})
  set(_url)
  if(KORVEL_URL_ABOUT)
    set(_url -i ${KORVEL_URL_ABOUT})
  endif()
  set(KORVEL_SIGN_COMMAND ${KORVEL_OSSLSIGNCODE} sign -pkcs12 ${_pfx} -readpass ${_pass} -h sha256
      -n KorvelGUI ${_url} -time ${KORVEL_SOURCE_DATE_EPOCH})
else()
  add_custom_target(signing_certificate)
  set(KORVEL_SIGN_COMMAND)
  set(KORVEL_SIGN_DEPENDS)
endif()

# What the signing commands need, for a build of another machine's files
# (standin/amd64) to sign them as this one does.
file(CONFIGURE OUTPUT ${KORVEL_SIGN_DIR}/settings.cmake CONTENT "set(KORVEL_SIGN ${KORVEL_SIGN})
set(KORVEL_SIGN_COMMAND \"${KORVEL_SIGN_COMMAND}\")
")
include(${CMAKE_CURRENT_LIST_DIR}/SignCommands.cmake)
