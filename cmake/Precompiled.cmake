# With VESK_PCH, the libraries, tests, benchmarks and fuzz targets compile
# against one precompiled header of the system headers most files include,
# which saves about a fifth of each file's compile time. Off by default:
# ccache caches files that use a precompiled header only with extra
# sloppiness (scripts/test sets it). Project headers stay out, so that
# editing one never rebuilds everything.
set(VESK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/system/system_error.hpp>)

# vesk_pch_host(<name> <libs>... [HEADERS <extra>...]): a library with one
# empty source whose precompiled header other targets reuse.
function(vesk_pch_host name)
  cmake_parse_arguments(H "" "" "HEADERS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Host of the shared precompiled header.\n")
  endif()
  add_library(${name} STATIC ${src})
  target_link_libraries(${name} PRIVATE ${H_UNPARSED_ARGUMENTS})
  target_precompile_headers(${name} PRIVATE ${VESK_PCH_HEADERS} ${H_HEADERS})
endfunction()

# vesk_use_pch(<host> <target>...): the targets reuse the host's header.
function(vesk_use_pch host)
  foreach(t IN LISTS ARGN)
    target_precompile_headers(${t} REUSE_FROM ${host})
    # A header that does not fit the flags is skipped silently otherwise.
    target_compile_options(${t} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()

if(VESK_PCH)
  vesk_pch_host(vesk_pch vesk_asio fmt::fmt)
  foreach(m IN LISTS VESK_MODULES)
    get_target_property(_type vesk_${m} TYPE)
    # platform's files include none of these headers.
    if(_type STREQUAL "STATIC_LIBRARY" AND NOT m STREQUAL "platform")
      vesk_use_pch(vesk_pch vesk_${m})
    endif()
  endforeach()
endif()
