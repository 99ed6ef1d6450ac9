# Layering: a module may include only its own headers and those of the
# modules it links, directly or through them. Target links alone do not
# stop an include, since every module's headers sit beneath the one include
# root src/; so before any module compiles, the build reads the #include
# lines of every module's files and fails on one that reaches a module it
# does not link (target tq_layering). The links are the one statement of
# what may use what.
#
# Included by the top CMakeLists for tq_layer, tq_layer_group and
# tq_layering_check; run with -P by tq_layering for the check itself.

if(NOT CMAKE_SCRIPT_MODE_FILE)

# tq_layer(<target> <links>...): <target> is the module of the current
# source folder; links that are no module (packages) are ignored.
function(tq_layer target)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY TQ_LAYER_DIR_${target} ${dir})
  set_property(GLOBAL PROPERTY TQ_LAYER_LINKS_${target} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TQ_LAYERS ${target})
endfunction()

# The folders `target` may include from: its own and, through its links,
# theirs. A cycle of links fails the configuration.
function(tq_layer_allowed target out)
  get_property(done GLOBAL PROPERTY TQ_LAYER_ALLOWED_${target} SET)
  if(NOT done)
    get_property(busy GLOBAL PROPERTY TQ_LAYER_BUSY_${target})
    if(busy)
      message(FATAL_ERROR "the modules' links form a cycle through ${target}")
    endif()
    set_property(GLOBAL PROPERTY TQ_LAYER_BUSY_${target} TRUE)
    get_property(allowed GLOBAL PROPERTY TQ_LAYER_DIR_${target})
    get_property(links GLOBAL PROPERTY TQ_LAYER_LINKS_${target})
    foreach(link ${links})
      get_property(known GLOBAL PROPERTY TQ_LAYER_DIR_${link} SET)
      if(known)
        tq_layer_allowed(${link} link_allowed)
        list(APPEND allowed ${link_allowed})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    set_property(GLOBAL PROPERTY TQ_LAYER_ALLOWED_${target} ${allowed})
  endif()
  get_property(allowed GLOBAL PROPERTY TQ_LAYER_ALLOWED_${target})
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# tq_layer_group(<target> <links>...): a folder that only gathers modules
# (its links); a source file directly in it belongs to none of them and
# fails the check.
function(tq_layer_group target)
  tq_layer(${target} ${ARGN})
  set_property(GLOBAL PROPERTY TQ_LAYER_GROUP_${target} TRUE)
endfunction()

# After the last module: the check, run again whenever a file of a module
# changes, and every module's compilation ordered after it.
function(tq_layering_check)
  get_property(layers GLOBAL PROPERTY TQ_LAYERS)
  set(dirs "")
  foreach(t ${layers})
    get_property(dir GLOBAL PROPERTY TQ_LAYER_DIR_${t})
    list(APPEND dirs ${dir})
  endforeach()
  set(config "set(TQ_DIRS \"${dirs}\")\n")
  set(all_files "")
  foreach(t ${layers})
    get_property(dir GLOBAL PROPERTY TQ_LAYER_DIR_${t})
    tq_layer_allowed(${t} allowed)
    get_property(group GLOBAL PROPERTY TQ_LAYER_GROUP_${t})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/src/${dir}/*.h ${PROJECT_SOURCE_DIR}/src/${dir}/*.hpp ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
    # A file of a module below this folder is that module's.
    foreach(other ${dirs})
      if(other MATCHES "^${dir}/")
        list(FILTER files EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${other}/")
      endif()
    endforeach()
    list(APPEND all_files ${files})
    string(APPEND config "list(APPEND TQ_CHECKED ${t})\n"
      "set(TQ_DIR_${t} \"${dir}\")\nset(TQ_ALLOWED_${t} \"${allowed}\")\n"
      "set(TQ_GROUP_${t} \"${group}\")\nset(TQ_FILES_${t} \"${files}\")\n")
  endforeach()
  set(config_file ${PROJECT_BINARY_DIR}/layering_config.cmake)
  file(CONFIGURE OUTPUT ${config_file} CONTENT "${config}" @ONLY)
  set(stamp ${PROJECT_BINARY_DIR}/layering.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${config_file} -DSRC=${PROJECT_SOURCE_DIR}/src -DSTAMP=${stamp}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${all_files} ${config_file} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Checking each module's includes against its links" VERBATIM)
  add_custom_target(tq_layering ALL DEPENDS ${stamp})
  foreach(t ${layers})
    add_dependencies(${t} tq_layering)
  endforeach()
endfunction()

return()
endif()

# The check (script mode): CONFIG names the modules, their folders, what
# each may include and their files. Only "..." includes are the project's;
# <...> ones are the system's, whose names may look alike (<net/if.h>).
include(${CONFIG})
set(failures "")
foreach(t ${TQ_CHECKED})
  foreach(file ${TQ_FILES_${t}})
    file(RELATIVE_PATH rel ${SRC} ${file})
    if(TQ_GROUP_${t})
      string(APPEND failures "\n  src/${rel} lies in no module folder of src/${TQ_DIR_${t}}")
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${line}")
      # The module a header belongs to: the longest module folder it lies in.
      set(owner "")
      foreach(dir ${TQ_DIRS})
        string(LENGTH "${dir}" len)
        string(LENGTH "${owner}" owner_len)
        if(path MATCHES "^${dir}/" AND len GREATER owner_len)
          set(owner ${dir})
        endif()
      endforeach()
      if(owner STREQUAL "")
        continue()  # a package's header, or a test's
      endif()
      list(FIND TQ_ALLOWED_${t} ${owner} at)
      if(at EQUAL -1)
        string(REPLACE ";" ", " allowed "${TQ_ALLOWED_${t}}")
        string(APPEND failures "\n  src/${rel} includes \"${path}\": ${TQ_DIR_${t}} may include only ${allowed}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "includes across the layering (link the module, or move the shared piece below both):${failures}")
endif()
file(TOUCH ${STAMP})
