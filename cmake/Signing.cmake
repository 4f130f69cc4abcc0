# Authenticode (SHA-256) signatures on every shipped PE file.
#
# A release is signed with the certificate given at configure time:
#   -DKORVEL_RELEASE=ON -DKORVEL_SIGN_PFX=<file.pfx> -DKORVEL_SIGN_PASSWORD_FILE=<file holding its password>
# KORVEL_RELEASE refuses to configure without them, with KORVEL_SIGN off, or
# with a test certificate, and keeps who the accepted certificate is: each
# signing step (cmake/SignFile.cmake) reads the PFX file again, signs only
# with that certificate, and reads back that every signed file carries it.
# A signing step that fails fails the build. Without a PFX file any other build makes a test
# certificate of its own in <build>/signing/ (never committed, never
# shipped) and says so: a self-signed leaf for code signing only (CA:FALSE),
# valid for 30 days and made again when it has less than a day left, so that
# trusting it trusts these files and nothing else, and not for long.
# -DKORVEL_SIGN=OFF leaves every file unsigned. The signing time is
# KORVEL_SOURCE_DATE_EPOCH, so a file signs to the same bytes each time; no
# time stamp is asked for (a release adds one: see packaging/README.md).
option(KORVEL_SIGN "Sign the shipped files" ON)
option(KORVEL_RELEASE "A release: signed with the release certificate (KORVEL_SIGN_PFX), never a test one" OFF)
set(KORVEL_SIGN_PFX "" CACHE FILEPATH "PFX file of the signing certificate (empty: a test certificate made in the build folder)")
set(KORVEL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the PFX file's password")
set(KORVEL_SIGN_DIR ${CMAKE_BINARY_DIR}/signing)
# What the suite verifies the signatures against.
set(KORVEL_SIGN_CERT ${KORVEL_SIGN_DIR}/certificate.pem)
# The test certificate's subject; a release refuses a PFX that carries it.
set(_test_subject "KorvelGUI test signing (not for release)")

if(KORVEL_RELEASE)
  if(NOT KORVEL_SIGN)
    message(FATAL_ERROR "KORVEL_RELEASE: a release ships signed files, and KORVEL_SIGN is OFF. "
      "Configure with KORVEL_SIGN=ON and the release certificate, or without KORVEL_RELEASE for unsigned files.")
  endif()
  if(NOT KORVEL_SIGN_PFX)
    message(FATAL_ERROR "KORVEL_RELEASE: a release is signed with the release certificate, and none is given. "
      "Configure with -DKORVEL_SIGN_PFX=<file.pfx> -DKORVEL_SIGN_PASSWORD_FILE=<file holding its password>; "
      "the test certificate a build makes for itself is not for release.")
  endif()
endif()

if(KORVEL_SIGN)
  find_program(KORVEL_OSSLSIGNCODE osslsigncode)
  find_program(KORVEL_OPENSSL openssl)
  if(NOT KORVEL_OSSLSIGNCODE OR NOT KORVEL_OPENSSL)
    message(FATAL_ERROR "Signing needs osslsigncode and openssl (Debian packages osslsigncode and openssl): "
                        "run scripts/setup-debian.sh, or configure with -DKORVEL_SIGN=OFF for unsigned files")
  endif()
  file(MAKE_DIRECTORY ${KORVEL_SIGN_DIR})
  # Which certificate signs: certificate.pem is made again when it changes.
  set(_source ${KORVEL_SIGN_DIR}/source)
  if(KORVEL_SIGN_PFX)
    if(NOT KORVEL_SIGN_PASSWORD_FILE)
      message(FATAL_ERROR "KORVEL_SIGN_PFX needs KORVEL_SIGN_PASSWORD_FILE")
    endif()
    foreach(file ${KORVEL_SIGN_PFX} ${KORVEL_SIGN_PASSWORD_FILE})
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "The signing certificate's ${file} does not exist")
      endif()
    endforeach()
    set(_pfx ${KORVEL_SIGN_PFX})
    set(_pass ${KORVEL_SIGN_PASSWORD_FILE})
    if(KORVEL_RELEASE)
      # Read now, so that a wrong password or a test certificate stops the
      # release before anything is built. Who it is is kept: each signing
      # step reads the PFX file again and signs only with this certificate
      # (cmake/SignFile.cmake).
      execute_process(COMMAND ${KORVEL_OPENSSL} pkcs12 -in ${_pfx} -passin file:${_pass} -nokeys -clcerts
                      COMMAND ${KORVEL_OPENSSL} x509 -noout -subject -issuer -serial -fingerprint -sha256
                              -nameopt compat
                      OUTPUT_VARIABLE _subject RESULTS_VARIABLE _results ERROR_VARIABLE _error)
      if(NOT _results STREQUAL "0;0")
        message(FATAL_ERROR "KORVEL_RELEASE: ${_pfx} cannot be read with the password in ${_pass}: ${_error}")
      endif()
      string(FIND "${_subject}" "${_test_subject}" _at)
      string(FIND "${_pfx}" "${KORVEL_SIGN_DIR}/" _inside)
      if(NOT _at EQUAL -1 OR _inside EQUAL 0)
        message(FATAL_ERROR "KORVEL_RELEASE: ${_pfx} holds a test certificate, not the release one: ${_subject}")
      endif()
    endif()
    file(CONFIGURE OUTPUT ${_source} CONTENT "${_pfx}\n")
    add_custom_command(OUTPUT ${KORVEL_SIGN_CERT}
      COMMAND ${KORVEL_OPENSSL} pkcs12 -in ${_pfx} -passin file:${_pass} -nokeys -clcerts -out ${KORVEL_SIGN_CERT}
      DEPENDS ${_pfx} ${_pass} ${_source}
      COMMENT "Reading the signing certificate"
      VERBATIM)
  else()
    set(_pfx ${KORVEL_SIGN_DIR}/test.pfx)
    set(_pass ${KORVEL_SIGN_DIR}/test.pass)
    set(_key ${KORVEL_SIGN_DIR}/test-key.pem)
    # The password is kept as private as the PFX file it opens.
    file(CONFIGURE OUTPUT ${_pass} CONTENT "test\n")
    file(CHMOD ${_pass} PERMISSIONS OWNER_READ OWNER_WRITE)
    # Made again when it is about to expire, or when it is one of an earlier
    # build's (a CA, or a release's certificate read here).
    if(EXISTS ${KORVEL_SIGN_CERT})
      execute_process(COMMAND ${KORVEL_OPENSSL} x509 -in ${KORVEL_SIGN_CERT} -noout -checkend 86400 -subject
                                                     -ext basicConstraints
                      OUTPUT_VARIABLE _current RESULT_VARIABLE _valid ERROR_QUIET)
      string(FIND "${_current}" "${_test_subject}" _at)
      if(NOT _valid EQUAL 0 OR _at EQUAL -1 OR _current MATCHES "CA:TRUE")
        file(REMOVE ${KORVEL_SIGN_CERT} ${_pfx})
      endif()
    endif()
    file(CONFIGURE OUTPUT ${_source} CONTENT "test\n")
    message(NOTICE "Signing with a test certificate made in ${KORVEL_SIGN_DIR}, not for release "
      "(a release: -DKORVEL_RELEASE=ON -DKORVEL_SIGN_PFX=<file.pfx> -DKORVEL_SIGN_PASSWORD_FILE=<file>)")
    add_custom_command(OUTPUT ${_pfx} ${KORVEL_SIGN_CERT}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_SIGN_DIR}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${_key}
      COMMAND ${KORVEL_OPENSSL} req -x509 -newkey rsa:3072 -nodes -sha256 -days 30
              -subj "/CN=${_test_subject}/O=Korvel"
              -addext "basicConstraints=critical,CA:FALSE"
              -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning"
              -keyout ${_key} -out ${KORVEL_SIGN_CERT}
      COMMAND ${KORVEL_OPENSSL} pkcs12 -export -inkey ${_key} -in ${KORVEL_SIGN_CERT}
              -passout file:${_pass} -out ${_pfx}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${_key}
      DEPENDS ${_pass} ${_source}
      COMMENT "Making a test signing certificate"
      VERBATIM)
  endif()
  add_custom_target(signing_certificate DEPENDS ${KORVEL_SIGN_CERT})
  set(_release_identity "")
  if(KORVEL_RELEASE AND DEFINED _subject)
    set(_release_identity "${_subject}")
  endif()
  set(_url)
  if(KORVEL_URL_ABOUT)
    set(_url -i ${KORVEL_URL_ABOUT})
  endif()
  # Each signing goes through cmake/SignFile.cmake, which checks the
  # certificate again and, in a release, the signature it made.
  set(_guard ${KORVEL_SIGN_DIR}/guard.cmake)
  file(CONFIGURE OUTPUT ${_guard} CONTENT "set(KORVEL_OSSLSIGNCODE [==[${KORVEL_OSSLSIGNCODE}]==])
set(KORVEL_OPENSSL [==[${KORVEL_OPENSSL}]==])
set(KORVEL_SIGN_PFX [==[${_pfx}]==])
set(KORVEL_SIGN_PASS [==[${_pass}]==])
set(KORVEL_SIGN_ARGS -h sha256 -n KorvelGUI ${_url} -time ${KORVEL_SOURCE_DATE_EPOCH})
set(KORVEL_RELEASE ${KORVEL_RELEASE})
set(KORVEL_TEST_SUBJECT [==[${_test_subject}]==])
set(KORVEL_RELEASE_IDENTITY [==[${_release_identity}]==])
")
  set(KORVEL_SIGN_COMMAND ${CMAKE_COMMAND} -DKORVEL_SIGN_GUARD=${_guard} -P ${CMAKE_CURRENT_LIST_DIR}/SignFile.cmake --)
  set(KORVEL_SIGN_DEPENDS ${KORVEL_SIGN_CERT} ${_guard} ${CMAKE_CURRENT_LIST_DIR}/SignFile.cmake)
else()
  add_custom_target(signing_certificate)
  set(KORVEL_SIGN_COMMAND)
  set(KORVEL_SIGN_DEPENDS)
endif()

# What the signing commands need, for a build of another machine's files
# (standin/amd64) to sign them as this one does.
file(CONFIGURE OUTPUT ${KORVEL_SIGN_DIR}/settings.cmake CONTENT "set(KORVEL_SIGN ${KORVEL_SIGN})
set(KORVEL_SIGN_COMMAND \"${KORVEL_SIGN_COMMAND}\")
set(KORVEL_SIGN_DEPENDS \"${KORVEL_SIGN_DEPENDS}\")
")
include(${CMAKE_CURRENT_LIST_DIR}/SignCommands.cmake)
