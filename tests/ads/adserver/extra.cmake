# qeb-ads serve on the fixed ports, in a network namespace of its own.
add_test(NAME ads_serve_netns
  COMMAND unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 \"$0\" \"$1\""
          ${CMAKE_CURRENT_LIST_DIR}/serve_netns.py $<TARGET_FILE:qeb-ads>)
set_tests_properties(ads_serve_netns PROPERTIES LABELS ads TIMEOUT 300)
