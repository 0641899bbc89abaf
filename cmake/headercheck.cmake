# A unit that does not include what it uses still compiles in a batch where
# a neighbour included it first; the header checks compile every header as a
# unit of its own, so that such a header fails the build, whatever batch its
# users are in.
#
#   vesk_header_check(<target> BASE <dir> HEADERS <header>... LINK <target>...)
#
# makes an object library <target> of one generated source per header,
# `#include "<header relative to BASE>"`, compiled with the flags, include
# directories and definitions of the LINK targets. The units are only parsed
# and checked (-fsyntax-only, cmake/syntax-only.sh): a header costs about as
# much as its includes take to parse, and is checked again only when it or
# something it includes changes.
function(vesk_header_check target)
  cmake_parse_arguments(CHECK "" "BASE" "HEADERS;LINK" ${ARGN})
  set(units)
  foreach(header ${CHECK_HEADERS})
    file(RELATIVE_PATH rel ${CHECK_BASE} ${header})
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}/${rel}.cpp)
    # Written only when its text changes, so a new configure rechecks nothing.
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${rel}\"\n")
    list(APPEND units ${unit})
  endforeach()
  add_library(${target} OBJECT ${units})
  target_link_libraries(${target} PRIVATE ${CHECK_LINK})
  # The launcher takes the place of ccache: there is no object to keep.
  set_target_properties(${target} PROPERTIES
    CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/syntax-only.sh
    UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
endfunction()
