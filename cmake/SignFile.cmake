# Signs one PE file: the signing step of every shipped file and of the
# installer and uninstaller (makensis's !finalize and !uninstfinalize).
#   cmake -DKORVEL_SIGN_GUARD=<signing/guard.cmake> -P SignFile.cmake -- -in <file> -out <signed file>
# The certificate is read again here, at each signing, not only when the
# build was configured: a PFX file replaced afterwards must not sign. In a
# release (KORVEL_RELEASE) the PFX file must still hold the certificate
# that configuring accepted, never a test one, and every signed file is
# read back: its signer must be that certificate. Any failure stops the
# build, and the file is left as it was.
include(${KORVEL_SIGN_GUARD})

set(_in)
set(_out)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(i RANGE 0 ${_last})
  math(EXPR _next "${i} + 1")
  if(CMAKE_ARGV${i} STREQUAL "-in" AND _next LESS CMAKE_ARGC)
    set(_in "${CMAKE_ARGV${_next}}")
  elseif(CMAKE_ARGV${i} STREQUAL "-out" AND _next LESS CMAKE_ARGC)
    set(_out "${CMAKE_ARGV${_next}}")
  endif()
endforeach()
if(NOT _in OR NOT _out)
  message(FATAL_ERROR "SignFile.cmake: -in <file> -out <signed file> are needed")
endif()

# subject=..., issuer=..., serial=..., and the SHA-256 fingerprint of a
# certificate, each on a line, names in the form osslsigncode prints.
function(_korvel_identity var)
  execute_process(COMMAND ${ARGN}
                  COMMAND ${KORVEL_OPENSSL} x509 -noout -subject -issuer -serial -fingerprint -sha256 -nameopt compat
                  OUTPUT_VARIABLE _identity RESULTS_VARIABLE _results ERROR_VARIABLE _error)
  if(NOT _results MATCHES "^0;0$")
    message(FATAL_ERROR "Not signed: the signing certificate in ${KORVEL_SIGN_PFX} cannot be read "
                        "with the password in ${KORVEL_SIGN_PASS}: ${_error}")
  endif()
  set(${var} "${_identity}" PARENT_SCOPE)
endfunction()

_korvel_identity(_pfx ${KORVEL_OPENSSL} pkcs12 -in ${KORVEL_SIGN_PFX} -passin file:${KORVEL_SIGN_PASS} -nokeys -clcerts)
if(KORVEL_RELEASE)
  string(FIND "${_pfx}" "${KORVEL_TEST_SUBJECT}" _test)
  if(NOT _test EQUAL -1)
    message(FATAL_ERROR "Not signed: KORVEL_RELEASE, and ${KORVEL_SIGN_PFX} now holds a test certificate, "
                        "not the release one:\n${_pfx}")
  endif()
  if(NOT _pfx STREQUAL KORVEL_RELEASE_IDENTITY)
    message(FATAL_ERROR "Not signed: KORVEL_RELEASE, and ${KORVEL_SIGN_PFX} no longer holds the certificate "
                        "that configuring accepted:\n${_pfx}expected:\n${KORVEL_RELEASE_IDENTITY}"
                        "Configure again to sign with another certificate.")
  endif()
endif()

file(REMOVE ${_out})
execute_process(COMMAND ${KORVEL_OSSLSIGNCODE} sign -pkcs12 ${KORVEL_SIGN_PFX} -readpass ${KORVEL_SIGN_PASS}
                        ${KORVEL_SIGN_ARGS} -in ${_in} -out ${_out}
                RESULT_VARIABLE _signed OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
if(NOT _signed EQUAL 0 OR NOT EXISTS ${_out})
  file(REMOVE ${_out})
  message(FATAL_ERROR "Not signed: osslsigncode failed on ${_in} (${_signed}):\n${_output}")
endif()

if(KORVEL_RELEASE)
  # The signature read back. Its chain is not checked here (the release's
  # root need not be on the build machine); its signer and digest are.
  execute_process(COMMAND ${KORVEL_OSSLSIGNCODE} verify -in ${_out}
                  OUTPUT_VARIABLE _verify ERROR_VARIABLE _verify_error)
  # A PE file's digest is its "message digest"; a Windows Installer
  # package's is its "DigitalSignature" stream's.
  set(_digest "message digest")
  if(NOT _verify MATCHES "Current message digest")
    set(_digest "DigitalSignature")
  endif()
  string(REGEX MATCH "Current ${_digest} *:[ \t\r\n]*([0-9A-F]+)" _ "${_verify}")
  set(_current "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Calculated ${_digest} *:[ \t\r\n]*([0-9A-F]+)" _ "${_verify}")
  set(_calculated "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Signer #0:[ \t\r\n]*Subject: ([^\r\n]*)[\r\n]+[ \t]*Issuer : ([^\r\n]*)[\r\n]+[ \t]*Serial : ([0-9A-F]+)"
         _ "${_verify}")
  set(_signer "subject=${CMAKE_MATCH_1}\nissuer=${CMAKE_MATCH_2}\nserial=${CMAKE_MATCH_3}\n")
  string(FIND "${KORVEL_RELEASE_IDENTITY}" "${_signer}" _at)
  if(NOT _current OR NOT _current STREQUAL _calculated OR NOT _at EQUAL 0)
    file(REMOVE ${_out})
    message(FATAL_ERROR "Not signed: KORVEL_RELEASE, and ${_in} did not read back as signed by the release "
                        "certificate:\n${_signer}expected:\n${KORVEL_RELEASE_IDENTITY}${_verify}${_verify_error}")
  endif()
endif()
