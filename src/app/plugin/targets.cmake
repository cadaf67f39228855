# The plug-in library libQEBPlugin.so: the GTK player view over the view
# logic (qeb_app_view), the stream bridge and player, and the account
# layer; loaded by qeb-host through its C entry point.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLUGIN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# The .ui description is built into the library.
set(plugin_ui ${CMAKE_CURRENT_LIST_DIR}/qeb_player.ui)
set(plugin_ui_cc ${CMAKE_CURRENT_BINARY_DIR}/plugin_ui.cc)
add_custom_command(
  OUTPUT ${plugin_ui_cc}
  COMMAND ${CMAKE_COMMAND} -DIN=${plugin_ui} -DOUT=${plugin_ui_cc}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_ui.cmake
  DEPENDS ${plugin_ui} ${CMAKE_CURRENT_LIST_DIR}/embed_ui.cmake
  VERBATIM)

include(${CMAKE_CURRENT_LIST_DIR}/subscribe_dialogs.cmake)

qeb_library(qeb_app_plugin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/player_view.cc
          ${CMAKE_CURRENT_LIST_DIR}/ad_views_gtk.cc
          ${CMAKE_CURRENT_LIST_DIR}/video_view.cc
          ${plugin_ui_cc}
          ${subscribe_dialog_sources}
  DEPS qeb_app_subscribe qeb_app_view qeb_app_adview qeb_app_hub qeb_ads qeb_stream_player qeb_stream_bridge qeb_service qeb_base
       PkgConfig::PLUGIN_GTK Threads::Threads
)

# The fuzz build needs only the libraries.
if(NOT QEB_FUZZ)
  add_library(QEBPlugin MODULE ${CMAKE_CURRENT_LIST_DIR}/plugin_entry.cc)
  target_link_libraries(QEBPlugin PRIVATE qeb_app_plugin)
  # Next to qeb-host, where the host looks for it by default.
  set_target_properties(QEBPlugin PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src/host
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(QEBPlugin PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endif()
