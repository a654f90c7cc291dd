# Turns one file of the tree into a C++ header holding its text as a string
# constant, so that the page, its script and style and the Lua scripts are
# kept, read and diffed as the files they are, yet ship inside the binary.
#
# Included from CMakeLists.txt, it defines tarvic_embed(); run with -P by the
# build, it writes one header (INPUT, OUTPUT, NAME, SOURCE, STRIP_LUA).

# tarvic_embed(TARGET FILE...): each FILE, relative to src/, becomes
# <build>/embedded/<FILE>.hpp (included as "embedded/<FILE>.hpp") with tarvic::embedded::k<Name>, the name made
# of the path's words ("cluster/lua/join.lua" -> kClusterLuaJoinLua). A .lua
# file loses its whole-line comments: they stay in the tree, not in what
# Redis is sent. The header is written again whenever its file changes.
function(tarvic_embed target)
  foreach(rel IN LISTS ARGN)
    string(REGEX MATCHALL "[A-Za-z0-9]+" words "${rel}")
    set(name "k")
    foreach(word IN LISTS words)
      string(SUBSTRING "${word}" 0 1 first)
      string(SUBSTRING "${word}" 1 -1 rest)
      string(TOUPPER "${first}" first)
      string(APPEND name "${first}${rest}")
    endforeach()
    set(input ${PROJECT_SOURCE_DIR}/src/${rel})
    set(output ${PROJECT_BINARY_DIR}/embedded/${rel}.hpp)
    set(strip OFF)
    if(rel MATCHES "\\.lua$")
      set(strip ON)
    endif()
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name} -DSOURCE=src/${rel}
              -DSTRIP_LUA=${strip} -P ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
      DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
      COMMENT "Embedding src/${rel}"
      VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" text)
  if(STRIP_LUA)
    # A leading line feed lets the first line match as any other.
    string(REGEX REPLACE "\n[ \t]*--[^\n]*" "" text "\n${text}")
    string(SUBSTRING "${text}" 1 -1 text)
  endif()
  set(delimiter "tarvic_embed")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${SOURCE} holds )${delimiter}\", which ends its string constant")
  endif()
  file(WRITE "${OUTPUT}" "#pragma once\n\n// ${SOURCE}, embedded by the build (cmake/Embed.cmake): edit that file.\n\n"
       "#include <string_view>\n\nnamespace tarvic::embedded {\n\n"
       "inline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n\n"
       "}  // namespace tarvic::embedded\n")
endif()
