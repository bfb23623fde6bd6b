# The Windows tests beyond the platform layer's (included by
# cmake/windows_platform.cmake with the mingw-w64 tool chain):
# - the unit tests of the rules that hold on every platform, cross-built and
#   run under Wine like the platform tests;
# - the end-to-end tests against filedrop.exe: the Linux test program of the
#   test preset (build/tests/filedrop_tests, which scripts/test builds first)
#   with FILEDROP_SERVER naming the exe, which it starts under Wine, on the
#   suites that apply to Windows.
# Wine's background services must be running before CTest starts (see
# scripts/test): started by a test, they would hold its output open.

set(FILEDROP_WINDOWS_UNIT_TESTS code_page pages placement settings windows_names misread_names
  router request_checks origin_checks connection_table diagnostics)
list(TRANSFORM FILEDROP_WINDOWS_UNIT_TESTS REPLACE "(.+)" "${CMAKE_SOURCE_DIR}/tests/\\1_test.cpp")
add_executable(filedrop_unit_tests ${FILEDROP_WINDOWS_UNIT_TESTS})
target_link_libraries(filedrop_unit_tests PRIVATE filedrop_core filedrop_warnings
  GTest::gtest GTest::gtest_main)
gtest_discover_tests(filedrop_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 120)

set(FILEDROP_LINUX_TESTS "${CMAKE_SOURCE_DIR}/build/tests/filedrop_tests" CACHE FILEPATH
  "The Linux test program whose end-to-end tests run against filedrop.exe")
add_executable(filedrop_linux_tests IMPORTED)
# The command that runs the Linux program: itself, with the server under test
# and the Wine prefix in its environment (no emulator).
set_target_properties(filedrop_linux_tests PROPERTIES
  IMPORTED_LOCATION "${FILEDROP_LINUX_TESTS}"
  CROSSCOMPILING_EMULATOR "/usr/bin/env;FILEDROP_SERVER=$<TARGET_FILE:filedrop>;WINEPREFIX=${FILEDROP_WINE_PREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")

# The suites that apply to Windows. Left out, as Linux only:
# - Upload.ClientCutOff*, CutOff.*, HeldUploads.*: they count the server's
#   descriptors and spool files in /proc;
# - Upload.OneGibibyte*: its memory bound reads VmHWM in /proc, which under
#   Wine is Wine's as much as the server's;
# - DiskFull.*: a tmpfs store and descriptors in /proc;
# - EventLog.*: a log line cut short by RLIMIT_FSIZE;
# - ConnectionLimits.*, Stall.*: the connection limit follows the descriptor
#   limit (setrlimit);
# - Hostile.ALinkFlipped*: a race between a link swapped by rename and
#   openat2(RESOLVE_BENEATH);
# - Console.SaysWhenTheDefaultsHold and the unit suites: they run the Linux
#   code in the test program itself, not the server under test.
set(FILEDROP_WINDOWS_E2E_SUITES
  "Upload.*:Store.*:Refusals.*:Hostile.*:Startup.*:Routing.*:Console.*:Stop.*:Origins.*:BrowserPolicy.*:Load.*:WindowsServer.*")
set(FILEDROP_WINDOWS_E2E_LEFT_OUT
  "Upload.ClientCutOff*:Upload.OneGibibyte*:Hostile.ALinkFlipped*:Console.SaysWhenTheDefaultsHold")
# As in the Linux suite, tests that load the machine take the lock "heavy".
set(FILEDROP_WINDOWS_E2E_HEAVY "Stop.*:Load.*:Store.AnInventory*:Store.AGrowing*")
gtest_discover_tests(filedrop_linux_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  TEST_FILTER "${FILEDROP_WINDOWS_E2E_SUITES}-${FILEDROP_WINDOWS_E2E_LEFT_OUT}:${FILEDROP_WINDOWS_E2E_HEAVY}"
  PROPERTIES TIMEOUT 300 LABELS e2e)
gtest_discover_tests(filedrop_linux_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  TEST_FILTER "${FILEDROP_WINDOWS_E2E_HEAVY}"
  PROPERTIES TIMEOUT 300 LABELS e2e RESOURCE_LOCK heavy)
