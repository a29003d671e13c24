# vantrel_package(<name> [SOURCES ...] DEPS ...): the static library vantrel_<name>. Without
# SOURCES it takes every *.cpp of the directory that is not a *_test.cpp.
function(vantrel_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER P_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  add_library(vantrel_${name} STATIC ${P_SOURCES})
  target_include_directories(vantrel_${name} PUBLIC
    ${CMAKE_SOURCE_DIR}/packages ${CMAKE_SOURCE_DIR}/packages/platform ${CMAKE_SOURCE_DIR}/apps/api/internal ${CMAKE_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vantrel_${name} PUBLIC ${P_DEPS})
endfunction()

# vantrel_test(<name> [SOURCES ...] DEPS ...): a GoogleTest program whose tests ctest discovers.
# Without SOURCES it takes every *_test.cpp of the directory.
function(vantrel_test name)
  if(NOT VANTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/packages ${CMAKE_SOURCE_DIR}/packages/platform ${CMAKE_SOURCE_DIR}/apps/api/internal ${CMAKE_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VANTREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# vantrel_program(<name> SOURCES ... DEPS ...): an executable placed in <build>/bin.
function(vantrel_program name)
  cmake_parse_arguments(X "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${X_SOURCES})
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/packages ${CMAKE_SOURCE_DIR}/packages/platform ${CMAKE_SOURCE_DIR}/apps/api/internal ${CMAKE_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${X_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
