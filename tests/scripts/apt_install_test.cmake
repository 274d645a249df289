# The package-install step, against stand-ins for dpkg and apt-get. A bash
# script, so a cross-build runs it directly, without the emulator.
add_test(NAME AptInstall.InstallsThePackagesOfTheArchitectureNamed
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/apt_install_test.sh ${PROJECT_SOURCE_DIR}/scripts/apt-install.sh)
set_tests_properties(AptInstall.InstallsThePackagesOfTheArchitectureNamed PROPERTIES LABELS unit TIMEOUT 60)
