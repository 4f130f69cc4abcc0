# The uninstaller runs from a copy of itself in the temporary folder and
# loads its plug-in from there: only a makensis that locks that folder down
# may build a release. That is NSIS 3.09 or later, or Debian's 3.08 from
# 3.08-3+deb12u1 on, which carries the same fix. A Debian build prints the
# upstream version (3.08) with a Debian suffix that anyone building from
# source could print too, so the patched one is told by the package that
# owns the very file: dpkg-query -S on its real path, then that package's
# version, compared by dpkg's own rules.
function(korvel_check_makensis makensis)
  if(NOT makensis)
    return()
  endif()
  execute_process(COMMAND ${makensis} -VERSION OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed)
  string(REGEX MATCH "^v?([0-9]+\\.[0-9]+)" _ "${version}")
  set(upstream "${CMAKE_MATCH_1}")
  if(failed OR upstream STREQUAL "")
    message(FATAL_ERROR "${makensis} -VERSION did not tell its version (${version}): install Debian's nsis")
  endif()
  if(upstream VERSION_GREATER_EQUAL 3.09)
    return()
  endif()
  set(why "makensis ${version} (${makensis}) writes an uninstaller whose temporary folder others may change")
  if(upstream VERSION_EQUAL 3.08)
    get_filename_component(real "${makensis}" REALPATH)
    execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE unowned)
    string(REGEX MATCH "^([^:, ]+)" _ "${owner}")
    set(package "${CMAKE_MATCH_1}")
    if(NOT unowned AND package)
      execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${package} OUTPUT_VARIABLE debian ERROR_QUIET)
      execute_process(COMMAND dpkg --compare-versions "${debian}" ge 3.08-3+deb12u1 RESULT_VARIABLE older)
      if(debian AND older EQUAL 0)
        return()
      endif()
      set(why "${why}: its package ${package} is ${debian}, before Debian's fix in 3.08-3+deb12u1")
    else()
      set(why "${why}: it is a 3.08 that no Debian package installed, so not Debian's patched one")
    endif()
  endif()
  message(FATAL_ERROR "${why}. Use NSIS 3.09 or later, or Debian 12's nsis (apt-get install nsis), and configure again.")
endfunction()

# korvel_nsis_sources(<var> <script> [<include dir>...]): <script> and each
# file of ours that it names in an !include, and those that they name in
# turn, found beside <script> or in an <include dir>; what makensis reads
# of our own, read from the !includes themselves rather than listed again.
# A changed script configures again, so an !include added is a dependency
# added. Includes of NSIS's own (MUI2.nsh), and those named by a define
# (the build's config.nsh and files.nsh), are not followed.
function(korvel_nsis_sources var script)
  get_filename_component(dir ${script} DIRECTORY)
  set(dirs ${dir} ${ARGN})
  set(found ${script})
  set(todo ${script})
  while(todo)
    list(POP_FRONT todo file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*!include[ \t]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*!include[ \t]+(/[A-Za-z]+[ \t]+)*\"?([^\" \t]+)\"?")
        continue()
      endif()
      set(name ${CMAKE_MATCH_2})
      foreach(d ${dirs})
        if(NOT name MATCHES "\\$" AND EXISTS ${d}/${name})
          get_filename_component(path ${d}/${name} ABSOLUTE)
          if(NOT path IN_LIST found)
            list(APPEND found ${path})
            list(APPEND todo ${path})
          endif()
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
