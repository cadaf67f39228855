# The player view's logic without a toolkit (geometry, tip, clicks, status
# dispatch, guard, script interface, data folders).
file(GLOB view_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(SORT view_sources)
qeb_library(qeb_app_view
  SOURCES ${view_sources}
  DEPS qeb_stream_bridge qeb_base Threads::Threads
)
