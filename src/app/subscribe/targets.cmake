# The subscription dialogs' logic without a toolkit (states, checks, card
# filters, order sentence, guide hand-over) and its bridge to the account
# requesters.
file(GLOB subscribe_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(SORT subscribe_sources)
qeb_library(qeb_app_subscribe
  SOURCES ${subscribe_sources}
  DEPS qeb_service qeb_base
)
