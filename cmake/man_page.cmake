# cmake -DPROG=<built program> -DNAME=<its name> -DSECTION=<1|8> -DSUMMARY=<NAME line>
#       -DSEE_ALSO=<page(s)> -DMANUAL=<hand-written sections> -DHELP2MAN=<help2man> -DGZIP=<gzip>
#       -DOUT=<page.gz> -P man_page.cmake
# Makes one man page with help2man from the program's help, then compresses it as Debian policy
# asks (gzip -9n: no name or time stamp in the archive, so the package builds reproducibly).
#
# What the program's help says is the one definition of its command line: the SYNOPSIS (one
# usage line per subcommand) and the COMMANDS section (each subcommand's purpose, usage,
# arguments and options as tagged paragraphs) are made from it here, so the page cannot drift
# from the program. What help cannot say (the description of the whole, FILES, EXIT STATUS,
# EXAMPLES) is written by hand in MANUAL, a help2man include file, whose sections help2man
# places where a man page has them. Every line of the page is filled text or short literal
# text, and hyphenation is off, so the page fits 80 columns.
cmake_policy(SET CMP0007 NEW)  # a list keeps its empty elements: the help's blank lines
include(${CMAKE_CURRENT_LIST_DIR}/help_text.cmake)

get_filename_component(dir ${OUT} DIRECTORY)
set(page ${dir}/${NAME}.${SECTION})
set(include ${dir}/${NAME}.h2m)

# The help text of `prog` `sub` as a list of lines. A ";" in the text, which a CMake list would
# split at, stands as @SEMICOLON@ until `roff` writes it.
function(help_text_lines out prog sub)
  execute_process(COMMAND ${prog} ${sub} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${prog} ${sub} --help failed (${rc}): ${err}")
  endif()
  string(REPLACE ";" "@SEMICOLON@" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff: a backslash is written \e, a minus sign \- (an option must copy as ASCII), and a line may
# not begin with a control character, nor with "[" (help2man would read a section name).
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'[])" "\\1\\\\&\\2" text "${text}")
  string(REPLACE "@SEMICOLON@" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One row of an "Options:" or "Arguments:" section ("  -h, --help   Print help") as a tagged
# paragraph: the spelling in bold, the description filled beneath it.
function(roff_row out row)
  string(REGEX REPLACE "^ +" "" row "${row}")
  string(FIND "${row}" "  " gap)
  if(gap EQUAL -1)
    set(spelling "${row}")
    set(text "")
  else()
    string(SUBSTRING "${row}" 0 ${gap} spelling)
    string(SUBSTRING "${row}" ${gap} -1 text)
    string(REGEX REPLACE "^ +" "" text "${text}")
  endif()
  roff(spelling "${spelling}")
  roff(text "${text}")
  set(${out} ".TP\n\\fB${spelling}\\fR\n${text}\n" PARENT_SCOPE)
endfunction()

help_subcommands(subs ${PROG})
set(synopsis "[SYNOPSIS]\n")
set(commands "[COMMANDS]\n")
foreach(sub IN LISTS subs)
  if(sub STREQUAL "help")
    continue()
  endif()
  help_text_lines(lines ${PROG} ${sub})
  # The first paragraph is the subcommand's purpose, then "Usage: ...", then the sections.
  list(GET lines 0 about)
  set(usage "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)$")
      string(REPLACE "${PROG}" "${NAME}" usage "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(usage STREQUAL "")
    message(FATAL_ERROR "${NAME} ${sub} --help has no usage line")
  endif()
  string(REGEX REPLACE "^${NAME} ${sub} ?" "" usage_args "${usage}")
  roff(usage_args "${usage_args}")
  roff(invocation "${NAME} ${sub}")
  set(usage_line "\\fB${invocation}\\fR ${usage_args}\n")
  string(APPEND synopsis "${usage_line}.br\n")
  roff(about "${about}")
  string(APPEND commands ".SS \"${invocation}\"\n${about}\n.PP\n${usage_line}")
  foreach(heading "Arguments:" "Options:")
    set(rows "")
    set(inside FALSE)
    foreach(line IN LISTS lines)
      if(line STREQUAL heading)
        set(inside TRUE)
      elseif(inside AND line STREQUAL "")
        break()
      elseif(inside)
        list(APPEND rows "${line}")
      endif()
    endforeach()
    if(NOT rows)
      continue()
    endif()
    string(APPEND commands ".PP\n${heading}\n")
    foreach(row IN LISTS rows)
      roff_row(r "${row}")
      string(APPEND commands "${r}")
    endforeach()
  endforeach()
endforeach()

file(READ ${MANUAL} manual)
# help2man places the sections it knows (DESCRIPTION, OPTIONS, FILES, EXAMPLES, ...) where a man
# page has them, and the others (COMMANDS, EXIT STATUS) after OPTIONS in the order given here.
file(WRITE ${include}
     "${synopsis}\n${commands}\n${manual}\n[SEE ALSO]\n${SEE_ALSO}\n")

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=${SECTION} --name=${SUMMARY}
          --include=${include} --output=${page} ${PROG}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME} failed (${rc}): ${err}")
endif()
# help2man names the program by the path it ran; the page names it as installed. Hyphenation
# off: a word broken at 80 columns would end its line in a hyphen character outside ASCII.
file(READ ${page} text)
string(REPLACE "${PROG}" "${NAME}" text "${text}")
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" text "${text}")
file(WRITE ${page} "${text}")
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed (${rc}): ${page}")
endif()
