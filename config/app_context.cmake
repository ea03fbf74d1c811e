# The application context: the configuration folder (configuration, permission grants,
# window icon) and the fallback page, embedded into the program when it is built, with the
# code that reads them into the context, the permission set and the asset table.
set(_qac_cfg ${PROJECT_SOURCE_DIR}/config)
set(_qac_inputs
  app_config=${_qac_cfg}/app.json
  capability_main=${_qac_cfg}/capabilities/main.json
  index_html=${PROJECT_SOURCE_DIR}/desktop-shell/index.html
  window_icon=${_qac_cfg}/icons/window-icon.rgba)
set(_qac_files "")
set(_qac_deps "")
foreach(entry ${_qac_inputs})
  string(FIND "${entry}" "=" eq)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  list(APPEND _qac_deps ${path})
  if(_qac_files)
    string(APPEND _qac_files "|")
  endif()
  string(APPEND _qac_files "${entry}")
endforeach()
set(_qac_out ${PROJECT_BINARY_DIR}/generated/app_context/embedded_files.cpp)
add_custom_command(OUTPUT ${_qac_out}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_qac_out} "-DFILES=${_qac_files}" -P ${_qac_cfg}/embed_files.cmake
  DEPENDS ${_qac_deps} ${_qac_cfg}/embed_files.cmake
  COMMENT "Embedding the configuration folder"
  VERBATIM)
add_library(app_context STATIC
  ${PROJECT_SOURCE_DIR}/src/shell/app_context.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/assets.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/permissions.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/acl_check.cpp
  ${_qac_out})
target_include_directories(app_context PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(app_context PRIVATE ${QUORBIN_WARNINGS})
target_link_libraries(app_context PUBLIC platform)
