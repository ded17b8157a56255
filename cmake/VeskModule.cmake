# vesk_module(<name> [USES <module>...] [DENY <module>...] [LIBS <target>...])
#
# Declares the static library vesk_<name> from src/<name>/*.cpp (an INTERFACE
# library while the module has no sources). USES lists the modules it may
# include and link; the layering check rejects any other vesk include. DENY
# takes modules out of what the module itself may include even though a
# module it uses may (the module's users keep them).
set(VESK_MODULES "" CACHE INTERNAL "")

function(vesk_module name)
  cmake_parse_arguments(M "" "" "USES;DENY;LIBS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*/*.cpp)
  # The executable's entry point is built separately.
  list(FILTER srcs EXCLUDE REGEX "/src/app/main\\.cpp$")
  set(lib vesk_${name})
  set(deps "")
  foreach(u IN LISTS M_USES)
    list(APPEND deps vesk_${u})
  endforeach()
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${deps} ${M_LIBS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${deps} ${M_LIBS})
  endif()
  # Allowed include roots: the module itself plus the transitive closure of USES.
  set(allowed ${name})
  foreach(u IN LISTS M_USES)
    list(APPEND allowed ${u} ${VESK_ALLOWED_${u}})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set(VESK_ALLOWED_${name} ${allowed} CACHE INTERNAL "")
  set(own ${allowed})
  if(M_DENY)
    list(REMOVE_ITEM own ${M_DENY})
  endif()
  set(VESK_OWN_ALLOWED_${name} ${own} CACHE INTERNAL "")
  set(VESK_MODULES ${VESK_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# Adds the always-run target that fails the build when a module includes a
# header of a module it may not use.
function(vesk_layering_check)
  set(args "")
  foreach(m IN LISTS VESK_MODULES)
    string(REPLACE ";" "," a "${VESK_OWN_ALLOWED_${m}}")
    list(APPEND args "-DALLOW_${m}=${a}")
  endforeach()
  string(REPLACE ";" "," mods "${VESK_MODULES}")
  add_custom_target(vesk_layering ALL
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DMODULES=${mods} ${args}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layering.cmake
    COMMENT "Checking module include arrows" VERBATIM)
endfunction()

# Fails the link of `target` when the result needs the system OpenSSL, whose
# symbols collide with BoringSSL's.
function(vesk_no_openssl target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}>
            -P ${CMAKE_SOURCE_DIR}/cmake/check_no_openssl.cmake
    VERBATIM)
endfunction()
