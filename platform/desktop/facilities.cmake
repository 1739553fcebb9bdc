# Menus, tray (a StatusNotifierItem of our own, its menu through libdbusmenu-glib), native
# dialogs, start at login and desktop notifications: the desktop facilities
# beside the window and web view of platform_desktop, built into that target.
# Included by platform/desktop/CMakeLists.txt after it defines platform_desktop.
target_sources(platform_desktop PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp)
target_link_libraries(platform_desktop PUBLIC PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::GIO platform_glib
  platform_fs platform_tasks
  PRIVATE PkgConfig::LIBNOTIFY PkgConfig::DBUSMENU Threads::Threads)
