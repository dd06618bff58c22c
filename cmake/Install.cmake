# What `cmake --install` puts down: the header, libkvxdisc.so.0, the CLI (tools/kvxdisc), the
# simulated drive's modules (sim/), the sample discs, a pkg-config file, a CMake package
# (find_package(kvxdisc) -> kvxdisc::kvxdisc) and the man page. Every path inside is relative to
# the installed tree, so the tree can be moved.
include(CMakePackageConfigHelpers)

install(TARGETS kvxdisc EXPORT kvxdiscTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kvxdisc/kvxdisc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvxdisc)

set(KVX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvxdisc)
install(EXPORT kvxdiscTargets NAMESPACE kvxdisc:: DESTINATION ${KVX_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvxdiscConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvxdiscConfig.cmake INSTALL_DESTINATION ${KVX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvxdiscConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvxdiscConfig.cmake ${PROJECT_BINARY_DIR}/kvxdiscConfigVersion.cmake
  DESTINATION ${KVX_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH KVX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KVX_PC_TO_PREFIX "${KVX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvxdisc.pc.in ${PROJECT_BINARY_DIR}/kvxdisc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvxdisc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# kvxdisc(1), made from the program's own --help and each subcommand's. Needs help2man (in
# scripts/packages.txt); a build without it installs no man page and says so.
if(TARGET kvxdisc_cli AND NOT CMAKE_CROSSCOMPILING)
  find_program(KVX_HELP2MAN help2man)
  if(KVX_HELP2MAN)
    set(man_page ${KVX_STAGED_DATADIR}/../man/man1/kvxdisc.1)
    cmake_path(NORMAL_PATH man_page)
    add_custom_command(OUTPUT ${man_page}
      COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:kvxdisc_cli> -DHELP2MAN=${KVX_HELP2MAN}
              -DOUT=${man_page} -DPROJECT_SOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      DEPENDS kvxdisc_cli ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake ${PROJECT_SOURCE_DIR}/tools/kvxdisc/kvxdisc.h2m
      COMMENT "Writing the man page kvxdisc(1)"
      VERBATIM)
    add_custom_target(kvxdisc_man ALL DEPENDS ${man_page})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: no man page (install it from scripts/packages.txt)")
  endif()
endif()

# The install test: a scratch prefix, moved elsewhere, and programs from outside built against
# it with pkg-config and with find_package, run against the installed simulated drive.
if(KVX_TESTS AND NOT WIN32 AND TARGET kvxdisc_cli)
  set(outside_flags "")
  if(KVX_SANITIZE)
    set(outside_flags "-fsanitize=address,undefined")
  endif()
  add_test(NAME install_tree
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install/install-test.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_BINARY_DIR}/install-test ${CMAKE_C_COMPILER} "${outside_flags}" ${CMAKE_COMMAND})
  set_tests_properties(install_tree PROPERTIES LABELS install SKIP_RETURN_CODE 77)
endif()
