# What a Linux administrator expects beside the programs: man pages, tervak-enforcer(8) and
# tervak-ctl(1), and bash completion for both, each made at build time from the programs' own
# help so it cannot drift from them. Without help2man the build goes on without man pages.
option(TERVAK_MAN "Make the man pages with help2man (skipped with a message when it is absent)" ON)

set(tervak_doc_outputs "")

# Completion: from the built programs' help, with nothing but CMake.
foreach(prog tervak-enforcer tervak-ctl)
  set(out ${PROJECT_BINARY_DIR}/completion/${prog})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:${prog}> -DNAME=${prog} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/completion.cmake
    DEPENDS ${prog} ${PROJECT_SOURCE_DIR}/cmake/completion.cmake
            ${PROJECT_SOURCE_DIR}/cmake/help_text.cmake
    COMMENT "Bash completion of ${prog}"
    VERBATIM)
  list(APPEND tervak_doc_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()

find_program(TERVAK_HELP2MAN help2man)
find_program(TERVAK_GZIP gzip)
if(TERVAK_MAN AND (NOT TERVAK_HELP2MAN OR NOT TERVAK_GZIP))
  message(STATUS "help2man or gzip not found: the man pages are not made (scripts/setup installs "
                 "help2man)")
elseif(TERVAK_MAN)
  # The programs' pages: their help, with the hand-written sections of packaging/man/.
  set(tervak_man_pages
      "tervak-enforcer|8|Tervak application-control agent|tervak-ctl(1), tervak-policy(5)"
      "tervak-ctl|1|Tervak operator tool|tervak-enforcer(8), tervak-policy(5)")
  set(TERVAK_MAN_OUTPUTS "" CACHE INTERNAL "The man pages the build makes")
  set(man_outputs "")
  foreach(entry IN LISTS tervak_man_pages)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 prog)
    list(GET entry 1 section)
    list(GET entry 2 summary)
    list(GET entry 3 see_also)
    set(manual ${PROJECT_SOURCE_DIR}/packaging/man/${prog}.${section}.h2m)
    set(out ${PROJECT_BINARY_DIR}/man/man${section}/${prog}.${section}.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man${section}
      COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:${prog}> -DNAME=${prog} -DSECTION=${section}
              -DSUMMARY=${summary} -DSEE_ALSO=${see_also} -DMANUAL=${manual}
              -DHELP2MAN=${TERVAK_HELP2MAN} -DGZIP=${TERVAK_GZIP} -DOUT=${out}
              -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS ${prog} ${manual} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
              ${PROJECT_SOURCE_DIR}/cmake/help_text.cmake
      COMMENT "Man page ${prog}(${section})"
      VERBATIM)
    list(APPEND tervak_doc_outputs ${out})
    list(APPEND man_outputs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  # The policy format: no program's help says it, so it is written as roff.
  set(out ${PROJECT_BINARY_DIR}/man/man5/tervak-policy.5.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man5
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/man/tervak-policy.5
            ${PROJECT_BINARY_DIR}/man/man5/tervak-policy.5
    COMMAND ${TERVAK_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/man5/tervak-policy.5
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/tervak-policy.5
    COMMENT "Man page tervak-policy(5)"
    VERBATIM)
  list(APPEND tervak_doc_outputs ${out})
  list(APPEND man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  set(TERVAK_MAN_OUTPUTS "${man_outputs}" CACHE INTERNAL "The man pages the build makes")
endif()

add_custom_target(docs ALL DEPENDS ${tervak_doc_outputs})
