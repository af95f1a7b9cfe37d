# The Python interpreter the project's Python runs with (its tests, the
# wheel): KELTO_PYTHON, found once by scripts/python.sh (Debian's
# /usr/bin/python3 when it imports numpy, else the first python3 on PATH
# that does) and kept in the cache, so that a python3 without numpy first on
# PATH (a pyenv one, say) is never taken. -DKELTO_PYTHON=... chooses another.
# Sets Python3_EXECUTABLE to it and finds the Python3 interpreter with it.
if(KELTO_PYTHON)
  execute_process(COMMAND ${KELTO_PYTHON} -c "import numpy" RESULT_VARIABLE kelto_python_usable
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT kelto_python_usable EQUAL 0)
    message(FATAL_ERROR "KELTO_PYTHON is ${KELTO_PYTHON}, which cannot import numpy: set it to "
                        "an interpreter that has Debian's python3-numpy, or clear it "
                        "(-UKELTO_PYTHON) to find one.")
  endif()
else()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/python.sh OUTPUT_VARIABLE kelto_python
                  ERROR_VARIABLE kelto_python_error RESULT_VARIABLE kelto_python_found
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kelto_python_found EQUAL 0)
    message(FATAL_ERROR "${kelto_python_error}")
  endif()
  set(KELTO_PYTHON ${kelto_python} CACHE FILEPATH
      "The Python interpreter of the project's Python tests and wheel (one that imports numpy)" FORCE)
endif()
set(Python3_EXECUTABLE ${KELTO_PYTHON})
find_package(Python3 REQUIRED COMPONENTS Interpreter)
