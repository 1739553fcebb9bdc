# The application menu, the tray menu and the start-up hook's helpers, built into app_shell
# (setup_app.cpp is already listed by app/shell/CMakeLists.txt).
target_sources(app_shell PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_menu.cpp)
