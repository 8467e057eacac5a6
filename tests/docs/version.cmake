# docs_version: the version is stated once, in project(); the files that
# cannot take it from there must agree with it.
#   cmake -DSOURCE=<repository> -DVERSION=<PROJECT_VERSION> -DMAN_PAGE=<the build's qelbor.1>
#         -DGROFF=<groff> -P version.cmake
# The changelog's newest release is this version, with its date.
file(STRINGS ${SOURCE}/CHANGELOG.md headings REGEX "^## " ENCODING UTF-8)
list(GET headings 0 newest)
string(REPLACE "." "\\." pattern "${VERSION}")
if(NOT newest MATCHES "^## ${pattern} — [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "CHANGELOG.md's newest heading is '${newest}', not '## ${VERSION} — YYYY-MM-DD'")
endif()
message(STATUS "CHANGELOG.md: ${newest}")

# The man page as the build installs it, and as a checkout's reader sees it
# (man ./cli/qelbor.1): set without a warning, the version in the footer of
# the first and in none of the second.
foreach(page ${MAN_PAGE} ${SOURCE}/cli/qelbor.1)
  execute_process(COMMAND ${GROFF} -man -ww -Tutf8 ${page} OUTPUT_VARIABLE text ERROR_VARIABLE warnings
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff on ${page}: status ${status}\n${warnings}")
  endif()
  string(REGEX MATCH "\n[^\n]*QELBOR\\(1\\)\n*$" footer "${text}")
  string(STRIP "${footer}" footer)
  if(page STREQUAL MAN_PAGE)
    set(wanted "^qelbor ${pattern} +QELBOR\\(1\\)$")
  else()
    set(wanted "^qelbor +QELBOR\\(1\\)$")
  endif()
  if(NOT footer MATCHES "${wanted}")
    message(FATAL_ERROR "${page}: the footer is '${footer}'")
  endif()
  message(STATUS "${page}: ${footer}")
endforeach()
