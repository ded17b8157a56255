# The control API's built-in web page: one HTML file compiled into vesk_api
# as data (builtin_ui_page()).
set(_ui_page_html ${CMAKE_SOURCE_DIR}/src/api/ui_page.html)
set(_ui_page_cpp ${CMAKE_BINARY_DIR}/generated/ui_page_data.cpp)
add_custom_command(
  OUTPUT ${_ui_page_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DIN=${_ui_page_html} -DOUT=${_ui_page_cpp} -DNAME=kBuiltinUiPage
          -DNAMESPACE=vesk::api -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${_ui_page_html} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding the built-in web page" VERBATIM)
target_sources(vesk_api PRIVATE ${_ui_page_cpp})
set_source_files_properties(${_ui_page_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
