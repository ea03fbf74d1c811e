# The application context: the configuration folder (configuration, permission grants,
# window icon) and the fallback page, embedded into the program when it is built, with the
# code that reads them into the context, the permission set and the asset table.
set(_qac_cfg ${PROJECT_SOURCE_DIR}/config)
set(_qac_inputs
  app_config=${_qac_cfg}/app.json
  capability_main=${_qac_cfg}/capabilities/main.json
  index_html=${PROJECT_SOURCE_DIR}/desktop-shell/index.html
  window_icon=${_qac_cfg}/icons/window-icon.rgba)
add_library(app_context STATIC
  ${PROJECT_SOURCE_DIR}/src/shell/app_context.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/assets.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/permissions.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/acl_check.cpp)
quorbin_embed(app_context NAME app_context FILES ${_qac_inputs})
target_include_directories(app_context PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(app_context PRIVATE ${QUORBIN_WARNINGS})
target_link_libraries(app_context PUBLIC platform)
