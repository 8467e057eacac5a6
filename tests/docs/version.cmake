# docs_version: the version is stated once, in project(); the files that
# cannot take it from there must agree with it.
#   cmake -DSOURCE=<repository> -DVERSION=<PROJECT_VERSION> -P version.cmake
# The changelog's newest release is this version, with its date.
file(STRINGS ${SOURCE}/CHANGELOG.md headings REGEX "^## " ENCODING UTF-8)
list(GET headings 0 newest)
string(REPLACE "." "\\." pattern "${VERSION}")
if(NOT newest MATCHES "^## ${pattern} — [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "CHANGELOG.md's newest heading is '${newest}', not '## ${VERSION} — YYYY-MM-DD'")
endif()
message(STATUS "CHANGELOG.md: ${newest}")
