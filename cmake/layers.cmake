# SPDX-License-Identifier: BSD-2-Clause
# The dependency line, checked at build time from the target links: the sources and headers of
# a target in src/ may include only its own headers and those that what it links exports (its
# own and, through public links only, theirs). One include root (src/) serves every target, so
# that "keylib/buffer.h" names the file itself; what a target may include is decided here.

# The targets defined below dir, the folder itself included.
function(qvk_targets_below dir result)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qvk_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# A target's headers, as src/-relative names: those it names (property QVK_HEADERS, for a target
# that shares its folder), or else every header of its folder that no such target names.
function(qvk_headers_of target result)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${dir})
  get_target_property(named ${target} QVK_HEADERS)
  if(named)
    list(TRANSFORM named PREPEND ${folder}/)
    set(${result} ${named} PARENT_SCOPE)
    return()
  endif()
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${dir}/*.h)
  foreach(other ${qvk_layer_targets})
    get_target_property(other_dir ${other} SOURCE_DIR)
    get_target_property(other_named ${other} QVK_HEADERS)
    if(other_dir STREQUAL dir AND other_named)
      list(TRANSFORM other_named PREPEND ${folder}/)
      list(REMOVE_ITEM headers ${other_named})
    endif()
  endforeach()
  set(${result} ${headers} PARENT_SCOPE)
endfunction()

# What a target's dependents may include: its headers and, through its public links, theirs.
function(qvk_exported target result)
  qvk_headers_of(${target} exported)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  foreach(link ${links})
    if(link IN_LIST qvk_layer_targets)  # a private link of a static library is $<LINK_ONLY:...>
      qvk_exported(${link} more)
      list(APPEND exported ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES exported)
  set(${result} ${exported} PARENT_SCOPE)
endfunction()

function(qvk_check_layers)
  qvk_targets_below(${PROJECT_SOURCE_DIR} all)
  set(qvk_layer_targets "")
  foreach(target ${all})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(type ${target} TYPE)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/src/" AND NOT type STREQUAL "UTILITY")
      list(APPEND qvk_layer_targets ${target})
    endif()
  endforeach()

  set(rules "")
  set(checked "")
  foreach(target ${qvk_layer_targets})
    get_target_property(dir ${target} SOURCE_DIR)
    qvk_headers_of(${target} allowed)
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(link ${links})
      if(link IN_LIST qvk_layer_targets)
        qvk_exported(${link} more)
        list(APPEND allowed ${more})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    qvk_headers_of(${target} files)
    list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/src/)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${dir})
      list(APPEND files ${source})
    endforeach()
    string(JOIN "," allowed_text ${allowed})
    foreach(file ${files})
      string(APPEND rules "${target}|${file}|${allowed_text}\n")
      list(APPEND checked ${file})
    endforeach()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers.txt "${rules}")

  set(stamp ${PROJECT_BINARY_DIR}/layers.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DRULES=${PROJECT_BINARY_DIR}/layers.txt -DROOT=${PROJECT_SOURCE_DIR}/src
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${checked} ${PROJECT_BINARY_DIR}/layers.txt ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that each target includes only what it links")
  add_custom_target(layers ALL DEPENDS ${stamp})
endfunction()
