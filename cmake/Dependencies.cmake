# Imported targets for every system library vesk uses (all Debian 12 packages).
include(FindPkgConfig)
find_package(Threads REQUIRED)

# Boost: headers only (Asio, Beast, UUID). Asio is compiled once, in vesk_asio.
find_package(Boost 1.81 REQUIRED)
add_library(vesk_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/asio_impl.cpp)
target_compile_definitions(vesk_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vesk_asio PUBLIC Boost::headers Threads::Threads)
target_precompile_headers(vesk_asio PRIVATE <boost/asio.hpp>)

find_package(BoringSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()

# Plain libraries found by header and library name.
function(vesk_import target header lib)
  find_path(${target}_INC ${header} REQUIRED)
  find_library(${target}_LIB ${lib} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${target}_LIB}
    INTERFACE_INCLUDE_DIRECTORIES ${${target}_INC})
endfunction()

vesk_import(vesk::nettle     nettle/camellia.h   nettle)
vesk_import(vesk::argon2     argon2.h            argon2)
vesk_import(vesk::snappy     snappy.h            snappy)
vesk_import(vesk::zstd       zstd.h              zstd)
vesk_import(vesk::nghttp2    nghttp2/nghttp2.h   nghttp2)
vesk_import(vesk::ngtcp2     ngtcp2/ngtcp2.h     ngtcp2)
vesk_import(vesk::nghttp3    nghttp3/nghttp3.h   nghttp3)
vesk_import(vesk::yaml       yaml.h              yaml)
vesk_import(vesk::re2        re2/re2.h           re2)
vesk_import(vesk::maxminddb  maxminddb.h         maxminddb)
vesk_import(vesk::psl        libpsl.h            psl)
vesk_import(vesk::mnl        libmnl/libmnl.h     mnl)

# BLAKE3: the portable C sources that Debian ships with the Rust crate.
file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(GET _blake3_dirs -1 BLAKE3_DIR)
add_library(vesk_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(vesk_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(vesk_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(vesk::blake3 ALIAS vesk_blake3)
