cmake_minimum_required(VERSION 3.25)
# The layer check itself: run on a small tree with known wrong includes, it
# must fail and name each of them, and pass over the includes that are fine.
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE_DIR} -P ${CHECK_SCRIPT}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
set(_all "${_out}${_err}")
if(_rc EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with wrong includes:\n${_all}")
endif()
set(_expected
  "platform/Facility.h (platform) includes common"
  "common/Helper.cpp (common) includes cert"
  "common/Helper.cpp (common) includes deploy"
  "cert/Client.cpp (cert) includes deploy"
  "deploy/nginx/Editor.cpp (deploy) includes uilib"
  "deploy/nginx/Editor.cpp (deploy) includes app"
  "uilib/Window.cpp (uilib) includes cert"
  "service/Loop.cpp (service) includes app"
  "service/Loop.cpp (service) includes uilib"
  "deploy/nginx/Editor.cpp (deploy/nginx) includes server folder apache"
  "deploy/Shared.cpp (deploy/) includes server folder tomcat")
foreach(_e ${_expected})
  string(FIND "${_all}" "${_e}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "not reported: ${_e}\n${_all}")
  endif()
endforeach()
string(REGEX MATCHALL "layer violation:" _found "${_all}")
list(LENGTH _found _count)
list(LENGTH _expected _wanted)
if(NOT _count EQUAL _wanted)
  message(FATAL_ERROR "expected ${_wanted} violations, got ${_count}:\n${_all}")
endif()
