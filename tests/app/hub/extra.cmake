# Start-up and shutdown with the ad server on its fixed port 8897 run in a
# network namespace of their own (loopback up); outside it they skip.
add_test(NAME app_hub_netns
  COMMAND unshare -n sh -c "ip link set lo up && QEB_NETNS=1 exec \"$0\" --gtest_filter=HubNetns.*"
          $<TARGET_FILE:app_${name}_test>)
set_tests_properties(app_hub_netns PROPERTIES LABELS app TIMEOUT 600)
add_dependencies(app_${name}_test qeb-hub)
