# cmake -DPROG=<built program> -DNAME=<its name> -DSECTION=<1|8> -DSUMMARY=<NAME line>
#       -DSEE_ALSO=<page(s)> -DHELP2MAN=<help2man> -DGZIP=<gzip> -DOUT=<page.gz> -P man_page.cmake
# Makes one man page with help2man from the program's help and, in a section of their own, the
# help of every subcommand, then compresses it as Debian policy asks (gzip -9n: no name or time
# stamp in the archive, so the package builds reproducibly).
include(${CMAKE_CURRENT_LIST_DIR}/help_text.cmake)

get_filename_component(dir ${OUT} DIRECTORY)
set(page ${dir}/${NAME}.${SECTION})
set(include ${dir}/${NAME}.h2m)

# roff: a backslash is written \e, and a line may not begin with a control character.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_subcommands(subs ${PROG})
set(body "[COMMANDS IN DETAIL]\n")
foreach(sub IN LISTS subs)
  if(sub STREQUAL "help")
    continue()
  endif()
  execute_process(COMMAND ${PROG} ${sub} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NAME} ${sub} --help failed (${rc})")
  endif()
  roff(text "${text}")
  string(APPEND body ".SS \"${NAME} ${sub}\"\n.nf\n${text}.fi\n")
endforeach()
string(APPEND body "[SEE ALSO]\n${SEE_ALSO}\n")
file(WRITE ${include} "${body}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=${SECTION} --name=${SUMMARY}
          --include=${include} --output=${page} ${PROG}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME} failed (${rc}): ${err}")
endif()
# help2man names the program by the path it ran; the page names it as installed.
file(READ ${page} text)
string(REPLACE "${PROG}" "${NAME}" text "${text}")
file(WRITE ${page} "${text}")
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed (${rc})")
endif()
