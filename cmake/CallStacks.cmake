# A failure's log item lists every frame from the failing step out to main,
# each with its file and line, in every build type and whatever flags a
# packager passes (Debian's own packaging builds with CMAKE_BUILD_TYPE=None
# and its CXXFLAGS). The options below are added to every compile command
# after CMAKE_CXX_FLAGS and the build type's flags, so they win:
#
# - line tables: at least -g1 (functions, inlined calls and line tables, no
#   variables). A build that already asks for more (-g, -g2, -g3) keeps it; a
#   -g0 or no -g at all gets -g1.
# - no sibling calls: a call in tail position would replace its caller's
#   frame, and the caller (main, the command's Run) would vanish from the
#   stack.
# - unwind tables for every function, so the unwinder walks through code that
#   never throws (the C-like steps between Assert and main).
#
# The frame pointer is not needed: the unwinder reads the unwind tables.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _callstack_build_type)
set(_callstack_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_callstack_build_type}}")
separate_arguments(_callstack_flags UNIX_COMMAND "${_callstack_flags}")
set(_callstack_debug_level 0)
foreach(_flag IN LISTS _callstack_flags)
  if(_flag MATCHES "^-g(gdb|dwarf(-[0-9])?)?$")
    set(_callstack_debug_level 2)
  elseif(_flag MATCHES "^-g(gdb)?([0-3])$")
    set(_callstack_debug_level ${CMAKE_MATCH_2})
  endif()
endforeach()
if(_callstack_debug_level LESS 1)
  add_compile_options(-g1)
endif()
add_compile_options(-fno-optimize-sibling-calls -fasynchronous-unwind-tables)
