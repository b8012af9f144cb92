# Each subsystem folder contributes its *.cpp files to the target that owns
# the folder, so adding a file needs no edit of a shared list.
function(qx_add_folder_sources target folder)
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${folder}/*.cpp")
  target_sources(${target} PRIVATE ${_srcs})
endfunction()

# One test executable per *_test.cpp file in a folder, registered with ctest
# under the folder's label.
function(qx_add_test_folder folder label)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(_t IN LISTS _tests)
    get_filename_component(_name ${_t} NAME_WE)
    set(_exe ${label}_${_name})
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
    target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    gtest_discover_tests(${_exe}
      PROPERTIES LABELS ${label} ${ARG_PROPERTIES}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
