# The built-in trust anchors: a build step turns the PEM files of Debian's
# ca-certificates package into DER data compiled into vesk_transport. The
# package's own files are used, not /etc/ssl/certs, so that locally added
# authorities of the build machine never end up in the binary.
set(VESK_CA_CERT_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Directory of the ca-certificates PEM files compiled in as built-in roots")
file(GLOB _ca_files ${VESK_CA_CERT_DIR}/*.crt)
if(NOT _ca_files)
  message(FATAL_ERROR "no CA certificates in ${VESK_CA_CERT_DIR} (install ca-certificates)")
endif()
list(SORT _ca_files)

add_executable(vesk_gen_builtin_roots ${CMAKE_SOURCE_DIR}/cmake/gen_builtin_roots.cpp)
set(_roots_cpp ${CMAKE_BINARY_DIR}/generated/builtin_roots_data.cpp)
add_custom_command(
  OUTPUT ${_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND vesk_gen_builtin_roots ${_roots_cpp} ${_ca_files}
  DEPENDS vesk_gen_builtin_roots ${_ca_files}
  COMMENT "Compiling the built-in CA roots" VERBATIM)
target_sources(vesk_transport PRIVATE ${_roots_cpp})
# Data only: batching it with code saves nothing.
set_source_files_properties(${_roots_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
