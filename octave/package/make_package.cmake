# Makes the Octave package qelbor-<version>.tar.gz, for pkg install:
#   cmake -DCONFIG=<config.cmake> -DOUTPUT=<dir>/qelbor-<version>.tar.gz -P make_package.cmake
# CONFIG, written by octave/CMakeLists.txt, names the version, the source
# tree, the module's sources and headers, the flags of its build and the
# demo's recording; the package holds those files, the help files, what pkg
# reads (DESCRIPTION, COPYING, INDEX, NEWS) and a Makefile written from the
# same lists. It is laid
# out beside OUTPUT, then packed.
cmake_minimum_required(VERSION 3.16)
include(${CONFIG})
set(here ${CMAKE_CURRENT_LIST_DIR})
set(name qelbor-${VERSION})
set(stage ${OUTPUT}.stage)
set(root ${stage}/${name})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${root}/inst ${root}/src)

# The release's date and notes: the changelog's section of this version on.
file(READ ${SOURCE_DIR}/CHANGELOG.md changelog)
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT changelog MATCHES "\n(## ${version_pattern} [^\n]*([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\n.*)$")
  message(FATAL_ERROR "CHANGELOG.md has no heading '## ${VERSION} — YYYY-MM-DD' for the package's date and NEWS")
endif()
set(DATE ${CMAKE_MATCH_2})
file(WRITE ${root}/NEWS "Changes in the qelbor package, release by release\n\n${CMAKE_MATCH_1}")

configure_file(${here}/DESCRIPTION.in ${root}/DESCRIPTION @ONLY)
if(URL)
  file(APPEND ${root}/DESCRIPTION "Url: ${URL}\n")
endif()
configure_file(${SOURCE_DIR}/LICENSE ${root}/COPYING COPYONLY)
configure_file(${here}/INDEX ${root}/INDEX COPYONLY)

# The help files with the version line, as the build places them beside the
# MEX files; each carries its own tests on the functions that write their
# recording, and Qelbor.m its demo, on a recording of the build's.
set(PROJECT_VERSION ${VERSION})
file(READ ${here}/test_recording.m helpers)
foreach(help Qelbor QelborInfo QelborEnvelope)
  configure_file(${SOURCE_DIR}/gateway/${help}.m ${root}/inst/${help}.m @ONLY)
  file(READ ${here}/${help}_tests.m tests)
  file(APPEND ${root}/inst/${help}.m "\n${helpers}\n${tests}")
endforeach()
if(NOT EXISTS "${DEMO_RECORDING}")
  message(FATAL_ERROR "no recording for the demo: '${DEMO_RECORDING}' (the target qelbor_package_demo_recording writes it)")
endif()
configure_file(${DEMO_RECORDING} ${root}/inst/qelbor_demo.mem COPYONLY)
# The function that draws envelopes, its tests in it.
configure_file(${SOURCE_DIR}/gateway/QelborPlot.m ${root}/inst/QelborPlot.m COPYONLY)

# The sources at their places in the tree, so that their includes and the
# Makefile's -I. find them as in the repository.
set(files ${MODULE_SOURCES} ${INFO_SOURCES} ${ENVELOPE_SOURCES} ${HEADERS})
list(REMOVE_DUPLICATES files)
foreach(file IN LISTS files)
  get_filename_component(directory ${root}/src/${file} DIRECTORY)
  file(COPY ${SOURCE_DIR}/${file} DESTINATION ${directory})
endforeach()
# One file a line, continued, in the Makefile.
foreach(list MODULE_SOURCES INFO_SOURCES ENVELOPE_SOURCES HEADERS)
  string(REPLACE ";" " \\\n  " ${list} "${${list}}")
endforeach()
string(REPLACE ";" " " FLAGS "${FLAGS}")
configure_file(${here}/Makefile.in ${root}/src/Makefile @ONLY)

file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} ${name}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot pack ${OUTPUT}: ${status}")
endif()
file(REMOVE_RECURSE ${stage})
