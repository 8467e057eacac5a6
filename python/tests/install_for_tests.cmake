# python_install: the package built and installed as the README says, from
# Debian's packages alone, into a venv of the build tree.
#   cmake -DPYTHON=... -DSOURCE=<repository> -DSTAGE=<copy> -DVENV=<venv> -P install_for_tests.cmake
set(hint "On Debian, scripts/install-deps.sh run as root installs what is missing.")

if(NOT PYTHON OR NOT EXISTS "${PYTHON}")
  message(FATAL_ERROR "Python 3 is needed for the Python package's tests (QELBOR_PYTHON_EXECUTABLE='${PYTHON}'). ${hint}")
endif()
execute_process(
  COMMAND ${PYTHON} -c "import numpy, pybind11, setuptools, wheel, pytest, venv, ensurepip"
  RESULT_VARIABLE missing ERROR_VARIABLE why)
if(missing)
  message(FATAL_ERROR "${PYTHON} lacks what the Python package's build and tests need:\n${why}\n${hint}")
endif()

# pip builds in the directory it is given: a copy keeps the checkout clean
# and two build trees apart. It holds what setup.py's CMake configure reads:
# the top-level CMakeLists.txt and the directories of the extension and the
# libraries it links.
file(REMOVE_RECURSE ${STAGE})
file(COPY ${SOURCE}/CMakeLists.txt DESTINATION ${STAGE})
foreach(dir python recording runtime reader)
  file(COPY ${SOURCE}/${dir} DESTINATION ${STAGE}
       PATTERN build EXCLUDE PATTERN "*.egg-info" EXCLUDE PATTERN __pycache__ EXCLUDE)
endforeach()

if(EXISTS ${VENV}/bin/python)
  execute_process(COMMAND ${VENV}/bin/python -c "import sys" RESULT_VARIABLE broken)
  if(broken)
    file(REMOVE_RECURSE ${VENV})
  endif()
endif()
if(NOT EXISTS ${VENV}/bin/python)
  execute_process(COMMAND ${PYTHON} -m venv --system-site-packages ${VENV} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${PYTHON} -m venv --system-site-packages ${VENV} failed. ${hint}")
  endif()
endif()

# --no-index: here everything comes from Debian, and a missing piece fails
# at once instead of reaching for an index.
execute_process(
  COMMAND ${VENV}/bin/python -m pip install --no-build-isolation --no-index --no-cache-dir
          --disable-pip-version-check ${STAGE}/python
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "pip install --no-build-isolation ./python failed. ${hint}")
endif()

execute_process(
  COMMAND ${VENV}/bin/python -c "import qelbor, qelbor._qelbor; print('installed', qelbor.__version__, 'at', qelbor.__file__)"
  WORKING_DIRECTORY ${VENV}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the installed package cannot be imported")
endif()
