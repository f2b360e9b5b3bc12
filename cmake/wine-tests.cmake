# The Windows tests run under Wine in a prefix of the build's own, which a
# fixture brings up before the first of them and whose server it ends after
# the last, so that no test meets Wine creating a prefix, on a fresh machine
# or any other.
set(LAUNCHER_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(LAUNCHER_WINE_ENVIRONMENT WINEPREFIX=${LAUNCHER_WINEPREFIX} WINEDEBUG=-all)

add_test(NAME wine_prefix_up COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix up)
add_test(NAME wine_prefix_down COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix down)
set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP wine_prefix
                     ENVIRONMENT "${LAUNCHER_WINE_ENVIRONMENT}")
set_tests_properties(wine_prefix_down PROPERTIES FIXTURES_CLEANUP wine_prefix
                     ENVIRONMENT "${LAUNCHER_WINE_ENVIRONMENT}")

# Runs the named tests in that prefix, once it is up.
function(launcher_wine_tests)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine_prefix
                       ENVIRONMENT "${LAUNCHER_WINE_ENVIRONMENT}")
endfunction()
