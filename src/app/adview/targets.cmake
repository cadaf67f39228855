# The ad views' logic without a toolkit (ad timer, page calls, link policy,
# the hub's ad calls behind an interface).
file(GLOB adview_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(SORT adview_sources)
qeb_library(qeb_app_adview
  SOURCES ${adview_sources}
  DEPS qeb_app_hub qeb_base
)
