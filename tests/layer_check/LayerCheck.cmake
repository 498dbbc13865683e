# Fails when a source file includes across the layers in the wrong direction.
# Layers, bottom to top: platform, common, cert, deploy, then the window layer
# uilib and the programs app and service. A file may include its own folder
# and the folders listed for it below, nothing else of ours.
#   cmake -DSOURCE_DIR=<src> -P LayerCheck.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR not set")
endif()

set(_layers platform common cert deploy uilib app service tools)
set(_allowed_platform "")
set(_allowed_common platform)
set(_allowed_cert platform common)
set(_allowed_deploy platform common cert)
set(_allowed_uilib platform common)
set(_allowed_app platform common cert deploy uilib)
set(_allowed_service platform common cert deploy)
set(_allowed_tools platform common cert deploy)

set(_violations 0)
foreach(_layer ${_layers})
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${_layer}/*.h ${SOURCE_DIR}/${_layer}/*.hpp
       ${SOURCE_DIR}/${_layer}/*.cpp ${SOURCE_DIR}/${_layer}/*.cc)
  foreach(_file ${_files})
    file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line ${_lines})
      if(NOT _line MATCHES "#[ \t]*include[ \t]*[<\"]([A-Za-z_]+)/")
        continue()
      endif()
      set(_target ${CMAKE_MATCH_1})
      if(_target STREQUAL _layer OR NOT _target IN_LIST _layers)
        continue()
      endif()
      if(NOT _target IN_LIST _allowed_${_layer})
        file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_file})
        string(STRIP "${_line}" _shown)
        message("layer violation: ${_rel} (${_layer}) includes ${_target}: ${_shown}")
        math(EXPR _violations "${_violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} include(s) point up the layers")
endif()
message("layers: every include points down")
