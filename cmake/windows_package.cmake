# Makes the Windows tool's zip: cmake -DEXE=... -DSOURCE=... -DMAN_PAGE=...
# -DGROFF=... -DOBJDUMP=... -DSTRIP=... -DZIP=... -DWORK=... -P windows_package.cmake.
# qelbor.exe must import nothing beyond Windows' own DLLs.
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read the imports of ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
foreach(import ${imports})
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOUPPER "${dll}" dll)
  if(NOT dll MATCHES "^(KERNEL32|MSVCRT|USER32|ADVAPI32|SHELL32|WS2_32|BCRYPT|NTDLL)\\.DLL$")
    message(FATAL_ERROR "${EXE} needs ${dll}, which Windows does not ship")
  endif()
endforeach()

get_filename_component(name ${ZIP} NAME)
string(REGEX REPLACE "\\.zip$" "" name "${name}")
set(dir ${WORK}/${name})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${dir})
file(COPY ${EXE} DESTINATION ${dir})
# Without its debugging sections, which only a debugger reads.
get_filename_component(exe ${EXE} NAME)
execute_process(COMMAND ${STRIP} --strip-debug ${dir}/${exe} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot strip ${dir}/${exe}")
endif()
# The man page as plain text, for a system without man, with every word
# whole: no hyphenation, and no break after a hyphen (Ctrl- / C).
file(WRITE ${WORK}/whole-words.roff ".cflags 0 -\n")
execute_process(COMMAND ${GROFF} -man -Tutf8 -rHY=0 -P-cbou ${WORK}/whole-words.roff ${MAN_PAGE}
                OUTPUT_FILE ${dir}/qelbor.txt RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "groff could not render ${MAN_PAGE}")
endif()
# The text files with Windows' line ends, for Notepad and its kin.
foreach(pair "${SOURCE}/cli/README-windows.txt|README.txt" "${SOURCE}/LICENSE|LICENSE.txt" "${dir}/qelbor.txt|qelbor.txt")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${dir}/${to} "${text}")
endforeach()
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${name} WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot write ${ZIP}")
endif()
