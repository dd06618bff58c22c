# Third-party pieces for the MinGW cross build. Debian ships no MinGW builds of them, so:
#   fmt, CLI11, nlohmann-json: the build host's headers, fmt in its header-only mode;
#   GoogleTest: compiled here from its Debian source package (/usr/src/googletest).
# The host's /usr/include is never put on the search path (its C library headers would shadow
# MinGW's); only the three library folders are exposed, through links in the build tree.
set(KVX_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only libraries of the build host live")
set(KVX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")

set(kvx_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kvx_host_headers})
foreach(dir fmt CLI nlohmann)
  if(NOT EXISTS ${KVX_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${KVX_HOST_INCLUDE}/${dir} is missing: install the -dev package that has it")
  endif()
  file(CREATE_LINK ${KVX_HOST_INCLUDE}/${dir} ${kvx_host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(kvx_fmt INTERFACE)
target_include_directories(kvx_fmt SYSTEM INTERFACE ${kvx_host_headers})
target_compile_definitions(kvx_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS kvx_fmt)

add_library(kvx_cli11 INTERFACE)
target_include_directories(kvx_cli11 SYSTEM INTERFACE ${kvx_host_headers})
add_library(CLI11::CLI11 ALIAS kvx_cli11)

add_library(kvx_json INTERFACE)
target_include_directories(kvx_json SYSTEM INTERFACE ${kvx_host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS kvx_json)

if(KVX_TESTS)
  if(NOT EXISTS ${KVX_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${KVX_GTEST_SOURCE} (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${KVX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build names its targets GTest::... already; older ones do not.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # Listing the tests means running them, which here means Wine: do it when CTest runs, not at
  # build time, so building needs no Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
