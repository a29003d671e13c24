# Include paths show each directory's boundary. A directory's headers are reached only through its
# staged include roots under <build>/include: "public/<key>" holds links to the headers other
# targets may use (every *.h but *_internal.h), "private/<key>" links the whole directory for its
# own sources and tests. A target sees its own directory's private root and, through the link
# graph, the public roots of what it links; an include of anything else fails to compile, so the
# build refuses a layer violation.

# _vantrel_stage(<dir> <public_var> <private_var>): stages dir once per configure and returns its
# two include roots. Include names keep today's form: "core/x.h" for packages/platform/core,
# "providers/proxmox/x.h" for packages/providers/proxmox, "httpapi/x.h" for apps/api/internal/httpapi,
# and the path from the source root elsewhere ("testing/x.h", "apps/agent/cmd/vantrel-agent/x.h").
function(_vantrel_stage dir public_var private_var)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${dir})
  set(_prefix ${_rel})
  foreach(_root packages/platform apps/api/internal packages)
    if(_rel MATCHES "^${_root}/(.+)$")
      set(_prefix ${CMAKE_MATCH_1})
      break()
    endif()
  endforeach()
  string(MAKE_C_IDENTIFIER "${_rel}" _key)
  set(_public ${CMAKE_BINARY_DIR}/include/public/${_key})
  set(_private ${CMAKE_BINARY_DIR}/include/private/${_key})
  get_property(_done GLOBAL PROPERTY VANTREL_STAGED_${_key})
  if(NOT _done)
    set_property(GLOBAL PROPERTY VANTREL_STAGED_${_key} TRUE)
    file(GLOB _headers CONFIGURE_DEPENDS ${dir}/*.h)
    file(REMOVE_RECURSE ${_public} ${_private})
    file(MAKE_DIRECTORY ${_public}/${_prefix})
    foreach(_h ${_headers})
      if(NOT _h MATCHES "_internal\\.h$")
        get_filename_component(_name ${_h} NAME)
        file(CREATE_LINK ${_h} ${_public}/${_prefix}/${_name} SYMBOLIC)
      endif()
    endforeach()
    get_filename_component(_parent ${_private}/${_prefix} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(CREATE_LINK ${dir} ${_private}/${_prefix} SYMBOLIC)
  endif()
  set(${public_var} ${_public} PARENT_SCOPE)
  set(${private_var} ${_private} PARENT_SCOPE)
endfunction()

# vantrel_package(<name> [SOURCES ...] DEPS ...): the static library vantrel_<name>. Without
# SOURCES it takes every *.cpp of the directory that is not a *_test.cpp. Users see its public
# headers; its own sources see them all.
function(vantrel_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER P_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  _vantrel_stage(${CMAKE_CURRENT_SOURCE_DIR} _public _private)
  add_library(vantrel_${name} STATIC ${P_SOURCES})
  target_include_directories(vantrel_${name} PUBLIC ${_public} ${CMAKE_BINARY_DIR}/generated)
  target_include_directories(vantrel_${name} PRIVATE ${_private})
  target_link_libraries(vantrel_${name} PUBLIC ${P_DEPS})
endfunction()

# vantrel_test(<name> [SOURCES ...] DEPS ...): a GoogleTest program whose tests ctest discovers.
# Without SOURCES it takes every *_test.cpp of the directory. It sees its directory's private
# headers and the test harness.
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
  _vantrel_stage(${CMAKE_CURRENT_SOURCE_DIR} _public _private)
  _vantrel_stage(${CMAKE_SOURCE_DIR}/testing _testing_public _testing_private)
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${_private} ${_testing_public} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VANTREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# vantrel_program(<name> SOURCES ... DEPS ...): an executable placed in <build>/bin; it sees its
# directory's headers and what it links.
function(vantrel_program name)
  cmake_parse_arguments(X "" "" "SOURCES;DEPS" ${ARGN})
  _vantrel_stage(${CMAKE_CURRENT_SOURCE_DIR} _public _private)
  add_executable(${name} ${X_SOURCES})
  target_include_directories(${name} PRIVATE ${_private} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${X_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
