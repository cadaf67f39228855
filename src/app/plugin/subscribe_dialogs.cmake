# The subscription dialogs of the player view: their .ui description is
# built into the library as kSubscribeUi; the sources join qeb_app_plugin.
set(subscribe_ui ${CMAKE_CURRENT_LIST_DIR}/subscribe_dialogs.ui)
set(subscribe_ui_cc ${CMAKE_CURRENT_BINARY_DIR}/subscribe_ui.cc)
add_custom_command(
  OUTPUT ${subscribe_ui_cc}
  COMMAND ${CMAKE_COMMAND} -DIN=${subscribe_ui} -DOUT=${subscribe_ui_cc} -DNAME=kSubscribeUi
          -DHEADER=app/plugin/subscribe_dialogs_gtk.h
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_named_ui.cmake
  DEPENDS ${subscribe_ui} ${CMAKE_CURRENT_LIST_DIR}/embed_named_ui.cmake
  VERBATIM)
set(subscribe_dialog_sources
  ${CMAKE_CURRENT_LIST_DIR}/subscribe_dialogs_gtk.cc
  ${subscribe_ui_cc})
