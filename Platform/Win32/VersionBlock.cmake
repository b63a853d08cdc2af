# tessaro_add_version_block(<target> <description file>)
#   Embeds the version block described in the file into the program <target>
#   (read back through GetFileVersionInfoW and VerQueryValueW, WinVer.h). The
#   description is plain text: one "[llll cccc]" line per translation (its
#   language and code page in hexadecimal), then its "Name = value" lines;
#   blank lines and lines starting with '#' are skipped. A value ends at the
#   line's end and may hold any character but ';'.
#
#     [0000 04b0]
#     CompanyName = Corvane DJ
#     ProductName = Corvane DJ Tessaro Control Panel
function(tessaro_add_version_block target description)
  get_filename_component(description ${description} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${description})
  file(STRINGS ${description} lines ENCODING UTF-8)
  set(hex "[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]")
  set(body "")
  set(open FALSE)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^\\[(${hex}) (${hex})\\]$")
      if(open)
        string(APPEND body "}},\n")
      endif()
      string(APPEND body "  {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}, {\n")
      set(open TRUE)
    elseif(line MATCHES "^([A-Za-z0-9_]+)[ \t]*=[ \t]*(.*)$" AND open)
      set(name "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_2}")
      string(REPLACE "\\" "\\\\" value "${value}")
      string(REPLACE "\"" "\\\"" value "${value}")
      string(APPEND body "    {u\"${name}\", u\"${value}\"},\n")
    else()
      message(FATAL_ERROR "${description}: cannot read the line \"${line}\"")
    endif()
  endforeach()
  if(open)
    string(APPEND body "}},\n")
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_VersionBlock.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
"// Made by tessaro_add_version_block from ${description}.
#include \"VersionBlock.h\"

namespace {

const bool kVersionBlockSet = Win32Version::SetProgramBlock({{
${body}}});

}  // namespace
" @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()
