# Reads a program's command line from its own help, for the documents made from it at build time
# (cmake -P scripts): the subcommands listed under "Commands:" and, per subcommand, the options
# listed under "Options:" with their aliases. What the program prints is the one definition, so
# the man pages and the completion cannot drift from it.

# The help text of `prog` with `args`, one list element a line (";" in the text escaped).
function(help_lines out prog)
  execute_process(COMMAND ${prog} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${prog} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The first word of each line of the section headed `heading` ("Commands:", "Options:").
function(section_rows out heading)
  set(rows "")
  set(inside FALSE)
  foreach(line IN LISTS ARGN)
    if(line STREQUAL heading)
      set(inside TRUE)
    elseif(inside AND line STREQUAL "")
      break()
    elseif(inside)
      list(APPEND rows "${line}")
    endif()
  endforeach()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

# The subcommands of `prog`, in help order, `help` included.
function(help_subcommands out prog)
  help_lines(lines ${prog})
  section_rows(rows "Commands:" ${lines})
  set(names "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The options of `prog` `sub` (every spelling: short, long, aliases) into `out`, and those
# that take a value into `out_values`.
function(help_options out out_values prog)
  help_lines(lines ${prog} ${ARGN})
  section_rows(rows "Options:" ${lines})
  set(names "")
  set(values "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^ +(-[A-Za-z0-9], )?(--[A-Za-z0-9-]+)( <[^>]+>)?")
      continue()
    endif()
    set(spellings "${CMAKE_MATCH_2}")
    set(takes "${CMAKE_MATCH_3}")
    if(CMAKE_MATCH_1 MATCHES "^(-[A-Za-z0-9])")
      list(PREPEND spellings "${CMAKE_MATCH_1}")
    endif()
    if(row MATCHES "\\[aliases: ([^]]+)\\]")
      string(REPLACE ", " ";" aliases "${CMAKE_MATCH_1}")
      list(APPEND spellings ${aliases})
    endif()
    list(APPEND names ${spellings})
    if(takes)
      list(APPEND values ${spellings})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
  set(${out_values} "${values}" PARENT_SCOPE)
endfunction()
