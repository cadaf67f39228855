# qeb-ads serve on the fixed ports, in a network namespace of its own; a
# template page is also loaded in WebKitGTK under Xvfb (webview_text).
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBKIT_TEST REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
add_executable(webview_text ${CMAKE_CURRENT_LIST_DIR}/webview_text.c)
target_link_libraries(webview_text PRIVATE PkgConfig::WEBKIT_TEST)
add_test(NAME ads_serve_netns
  COMMAND unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 \"$0\" \"$1\" \"$2\""
          ${CMAKE_CURRENT_LIST_DIR}/serve_netns.py $<TARGET_FILE:qeb-ads> $<TARGET_FILE:webview_text>)
# Its template page runs in an X session: one at a time, as the window tests.
set_tests_properties(ads_serve_netns PROPERTIES LABELS ads TIMEOUT 300 RESOURCE_LOCK gui_session)
# qeb-ads serve starting while the sqlite3 program holds the store's write lock.
add_test(NAME ads_serve_locked_store
  COMMAND unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 \"$0\" \"$1\""
          ${CMAKE_CURRENT_LIST_DIR}/locked_store.py $<TARGET_FILE:qeb-ads>)
set_tests_properties(ads_serve_locked_store PROPERTIES LABELS ads TIMEOUT 120)
# Attacks from outside the code on qeb-ads serve: pages of other origins in
# WebKitGTK, slow senders and non-readers beside honest requests, an ad id
# past 32 bits, a tracker that never answers.
add_test(NAME ads_attack_netns
  COMMAND unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 \"$0\" \"$1\" \"$2\""
          ${CMAKE_CURRENT_LIST_DIR}/attack_netns.py $<TARGET_FILE:qeb-ads> $<TARGET_FILE:webview_text>)
set_tests_properties(ads_attack_netns PROPERTIES LABELS ads TIMEOUT 300 RESOURCE_LOCK gui_session)
