# The Windows tests of the platform layer (included by the top
# CMakeLists.txt with the mingw-w64 tool chain). The tests run under Wine:
# their names are discovered when CTest runs, since the build starts no
# Windows program.

if(FILEDROP_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB FILEDROP_PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/platform_*_test.cpp)
  add_executable(filedrop_platform_tests ${FILEDROP_PLATFORM_TEST_SOURCES})
  target_link_libraries(filedrop_platform_tests PRIVATE filedrop_platform filedrop_warnings
    GTest::gtest GTest::gtest_main)
  gtest_discover_tests(filedrop_platform_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120)
endif()

# Ctrl+C from outside: SIGINT to the Wine process reaches the console handler.
if(FILEDROP_TESTS)
  add_executable(filedrop_stop_probe tests/wine/stop_probe.cpp)
  target_link_libraries(filedrop_stop_probe PRIVATE filedrop_platform filedrop_warnings)
  add_test(NAME stop_events_from_outside
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/stop_events_test.sh $<TARGET_FILE:filedrop_stop_probe>)
  set_tests_properties(stop_events_from_outside PROPERTIES TIMEOUT 120
    ENVIRONMENT "WINEPREFIX=${FILEDROP_WINE_PREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
endif()

# The rest of the Windows tests, once the server builds for Windows.
if(FILEDROP_TESTS AND TARGET filedrop)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_tests.cmake)
endif()
