# Writes a C++ source that embeds every migration file of MIGRATIONS_DIR into OUTPUT.
# Files are named <version>_<title>.up.sql / .down.sql; other names are ignored. Each version
# needs both files, and no version may appear twice.
#   cmake -DMIGRATIONS_DIR=... -DOUTPUT=... -P embed_migrations.cmake
file(GLOB _files RELATIVE ${MIGRATIONS_DIR} ${MIGRATIONS_DIR}/*)
list(SORT _files)
set(_versions "")
foreach(_f ${_files})
  if(NOT _f MATCHES "^([0-9]+)_(.*)\\.(up|down)\\.sql$")
    continue()
  endif()
  set(_title ${CMAKE_MATCH_2})
  set(_dir ${CMAKE_MATCH_3})
  string(REGEX REPLACE "^0+([0-9])" "\\1" _v "${CMAKE_MATCH_1}")
  if(DEFINED _file_${_v}_${_dir})
    message(FATAL_ERROR "migration ${_v} has two ${_dir} files: ${_file_${_v}_${_dir}} and ${_f}")
  endif()
  set(_file_${_v}_${_dir} ${_f})
  if(_dir STREQUAL "up")
    string(REPLACE "\\" "\\\\" _title "${_title}")
    string(REPLACE "\"" "\\\"" _title "${_title}")
    set(_title_${_v} "${_title}")
  endif()
  list(APPEND _versions ${_v})
endforeach()
list(REMOVE_DUPLICATES _versions)
list(SORT _versions COMPARE NATURAL)

set(_arrays "")
set(_entries "")
foreach(_v ${_versions})
  foreach(_dir up down)
    if(NOT DEFINED _file_${_v}_${_dir})
      message(FATAL_ERROR "migration ${_v} lacks its ${_dir} file")
    endif()
    file(READ ${MIGRATIONS_DIR}/${_file_${_v}_${_dir}} _hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    # A trailing 0 keeps empty files legal C++; it is not part of the text.
    string(APPEND _arrays "const unsigned char k${_dir}${_v}[] = {${_bytes}0};\n")
  endforeach()
  string(APPEND _entries "      Migration{${_v}LL, \"${_title_${_v}}\", Text(kup${_v}, sizeof kup${_v}), Text(kdown${_v}, sizeof kdown${_v})},\n")
endforeach()

file(WRITE ${OUTPUT} "// Generated from migrations/ at build time. Do not edit.
#include <string>
#include <vector>

#include \"database/migrate.h\"

namespace vantrel::database {
namespace {
${_arrays}
std::string Text(const unsigned char* data, size_t size_with_nul) {
  return std::string(reinterpret_cast<const char*>(data), size_with_nul - 1);
}
}  // namespace

namespace detail {
std::vector<Migration> GeneratedMigrations() {
  return {
${_entries}  };
}
}  // namespace detail
}  // namespace vantrel::database
")
