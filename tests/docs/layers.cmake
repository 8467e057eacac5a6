# The doors over the reader interface reach the module through reader/
# alone: no file of cli/ or python/src/ includes recording/ or runtime/.
#   cmake -DSOURCE=<tree> -P layers.cmake
file(GLOB_RECURSE doors ${SOURCE}/cli/*.cpp ${SOURCE}/cli/*.h ${SOURCE}/python/src/*.cpp ${SOURCE}/python/src/*.h)
set(found "")
foreach(file IN LISTS doors)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(\\.\\./)*(recording|runtime)/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name ${SOURCE} ${file})
    string(APPEND found "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "a door includes the module's own headers, not reader/:${found}")
endif()
list(LENGTH doors count)
message(STATUS "${count} files of cli/ and python/src/ include reader/ alone of the module")
