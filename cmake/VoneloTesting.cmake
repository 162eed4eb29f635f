# Every library registers its tests with one line:
#   vonelo_add_test(NAME sources... LIBS libs...)
# The test executable links GoogleTest's main and GoogleMock; gtest_discover_tests
# makes each TEST a CTest case so the summary counts them one by one.
include(CTest)
find_package(GTest REQUIRED)
include(GoogleTest)

# Tests labelled `threads` exercise the threaded parts; `threads_tests` builds just them, for the
# ThreadSanitizer tree.
add_custom_target(threads_tests)

function(vonelo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  set(sources ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(threads_tests ${name})
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # Tests that need one machine-wide thing (a fixed port) name it, and CTest never runs two of them at once.
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# Tests of the real window: each runs its whole executable on a virtual display with a private
# session bus. They share the fixed controller port (the stand-in core listens there), so CTest
# runs them one at a time. Without xvfb-run or dbus-run-session they are not registered.
find_program(VONELO_XVFB_RUN xvfb-run)
find_program(VONELO_DBUS_RUN_SESSION dbus-run-session)
# The properties every test that runs the real window shares, in `out`.
function(vonelo_gui_test_properties out)
  # RUN_SERIAL: WebKit's UI, web and network processes of one app already fill both cores; beside
  # another test (worst under the sanitizers) WebKit may judge the page unresponsive and end it.
  set(properties TIMEOUT 300 RESOURCE_LOCK controller_port LABELS gui RUN_SERIAL TRUE)
  if(VONELO_SANITIZE MATCHES "address")
    # The toolkit and its libraries keep caches for the process's life, which the leak check would
    # report at every exit: the window's own logic is leak-checked in its unit tests instead. ASan's
    # exact unwinding inside malloc deadlocks in the unwinder's own lock when the GL driver's JIT
    # registers frames, so these processes use the fast unwinder.
    list(APPEND properties ENVIRONMENT_MODIFICATION
         "ASAN_OPTIONS=string_append::detect_leaks=0:fast_unwind_on_malloc=1")
  endif()
  set(${out} ${properties} PARENT_SCOPE)
endfunction()

function(vonelo_add_gui_test name)
  add_test(NAME ${name} COMMAND ${VONELO_XVFB_RUN} -a ${VONELO_DBUS_RUN_SESSION} -- $<TARGET_FILE:${name}>)
  vonelo_gui_test_properties(properties)
  set_tests_properties(${name} PROPERTIES ${properties})
endfunction()

# Tests that run real DNS daemons (systemd-resolved, NetworkManager, dnsmasq) on a private system bus:
# the executable's own main() (tests/netns) puts each test process in a new network and mount namespace
# before it runs, so every test sees its own links, /run and /etc/resolv.conf and needs root. The
# fixture is tests/netns/netns_sandbox.hpp; a test skips only when a daemon is not installed.
function(vonelo_add_netns_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(sources ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vonelo_netns_main vonelo_netns_support GTest::gmock GTest::gtest)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(labels netns ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
endfunction()
