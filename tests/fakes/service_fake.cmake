# Self-test of the fake service (tests/fakes/service_fake.py), in a network
# namespace of its own so its fixed-port and 127.0.0.x cases meet nothing else.
add_test(NAME service_fake_selftest
  COMMAND unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 \"$0\""
          ${CMAKE_CURRENT_LIST_DIR}/service_fake_selftest.py)
set_tests_properties(service_fake_selftest PROPERTIES LABELS service TIMEOUT 300)
