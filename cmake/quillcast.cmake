# One GoogleTest executable per *_test.cpp file in DIR, linked to LIBS and
# registered with CTest. Tests that exercise concurrency carry the label
# "concurrency" so the ThreadSanitizer pass can pick them out.
function(quillcast_gtests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
      QUILLCAST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QUILLCAST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    if(name MATCHES "bus|concurren")
      set_tests_properties(${name} PROPERTIES LABELS concurrency)
    endif()
  endforeach()
endfunction()

# One CTest entry per test_*.py file in DIR: end-to-end tests that drive the
# built binaries with real clients. They run with Debian's python3 so that
# the packaged client libraries are found.
function(quillcast_pytests dir)
  file(GLOB py_tests CONFIGURE_DEPENDS ${dir}/test_*.py)
  foreach(src IN LISTS py_tests)
    get_filename_component(name ${src} NAME_WE)
    add_test(NAME e2e_${name} COMMAND /usr/bin/python3 -m unittest -v ${name}
             WORKING_DIRECTORY ${dir})
    set_tests_properties(e2e_${name} PROPERTIES
      LABELS e2e
      TIMEOUT 300
      ENVIRONMENT "QUILLCAST_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
