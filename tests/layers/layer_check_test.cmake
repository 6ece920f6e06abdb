# SPDX-License-Identifier: BSD-2-Clause
# cmake -DCHECK=check_layers.cmake -DWORK=FOLDER -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/low/low.h "#pragma once\n")
file(WRITE ${WORK}/src/high/high.h "#pragma once\n#include \"low/low.h\"\n")
file(WRITE ${WORK}/src/low/low.cc
     "#include \"low/low.h\"\n#include <vector>\n#include \"not/in/the/tree.h\"\n  #  include \"high/high.h\"  // up\n")

function(check rules expect_ok)
  file(WRITE ${WORK}/rules.txt "${rules}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DRULES=${WORK}/rules.txt -DROOT=${WORK}/src -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(expect_ok AND NOT status EQUAL 0)
    message(FATAL_ERROR "an allowed include was refused: ${err}")
  endif()
  if(NOT expect_ok)
    if(status EQUAL 0)
      message(FATAL_ERROR "low/low.cc includes high/high.h and passed")
    endif()
    string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
    if(NOT err MATCHES "low/low.cc: includes \"high/high.h\", which low neither owns nor links" OR
       NOT err MATCHES "1 includes across" OR err MATCHES "low/low.h\", which")
      message(FATAL_ERROR "not the one fault expected: ${err}")
    endif()
  endif()
endfunction()

check("low|${WORK}/src/low/low.cc|low/low.h\nhigh|${WORK}/src/high/high.h|high/high.h,low/low.h\n" FALSE)
check("low|${WORK}/src/low/low.cc|low/low.h,high/high.h\nhigh|${WORK}/src/high/high.h|high/high.h,low/low.h\n" TRUE)
