# octave_package: the Octave package as a user installs it.
#   cmake -DCONFIG=... -DMAKE_PACKAGE=... -DWORK=<scratch dir> -DOCTAVE=<octave-cli;flags>
#         -DSUITE_DIR=... -DMEX_DIR=<the build's MEX files> -DFIXTURES=... -P package_test.cmake
# Packs the tarball as the target octave_package does, checks that it holds
# no build products, then runs qelbor_package_test.m in two fresh Octave
# processes: one installs, the other loads, compares, tests and uninstalls.
cmake_minimum_required(VERSION 3.16)
include(${CONFIG})
set(tarball ${WORK}/qelbor-${VERSION}.tar.gz)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DOUTPUT=${tarball} -P ${MAKE_PACKAGE}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "making the package failed: ${status}")
endif()

# Every file under the one top directory; sources, the help files and what
# pkg reads, nothing compiled.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tzf ${tarball}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list ${tarball}: ${status}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
foreach(entry IN LISTS listing)
  if(NOT entry MATCHES "^qelbor-${VERSION}/")
    message(FATAL_ERROR "${entry} is outside the package's directory")
  endif()
  if(entry MATCHES "\\.(mex|oct|o|so|a)$|CMakeCache|CMakeFiles")
    message(FATAL_ERROR "the package holds a build product: ${entry}")
  endif()
endforeach()
foreach(needed DESCRIPTION COPYING INDEX NEWS inst/Qelbor.m inst/QelborInfo.m inst/QelborEnvelope.m inst/QelborPlot.m
               inst/qelbor_demo.mem src/Makefile)
  if(NOT "qelbor-${VERSION}/${needed}" IN_LIST listing)
    message(FATAL_ERROR "the package has no ${needed}")
  endif()
endforeach()
list(LENGTH listing entries)
message(STATUS "${tarball}: ${entries} entries, no build product")

foreach(stage install "use")
  if(stage STREQUAL "install")
    set(arguments "'${tarball}'")
  else()
    set(arguments "'${MEX_DIR}', '${FIXTURES}'")
  endif()
  execute_process(COMMAND ${OCTAVE} --eval
                          "addpath('${SUITE_DIR}'); qelbor_package_test('${stage}', '${WORK}', '${VERSION}', ${arguments})"
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "stage '${stage}' failed: ${status}")
  endif()
endforeach()
