# cmake -DPROG=<built program> -DNAME=<its name> -DOUT=<file> -P completion.cmake
# Writes the bash completion of one program from its help: the subcommands, each subcommand's
# options, the values an option's help lists as its possible values, and file names for any
# other option's value.
include(${CMAKE_CURRENT_LIST_DIR}/help_text.cmake)

string(REPLACE "-" "_" fn "_${NAME}")
help_subcommands(subs ${PROG})
list(JOIN subs " " sub_words)
help_options(top_opts top_values top_choices ${PROG})
list(JOIN top_opts " " top_words)

set(cases "")
foreach(sub IN LISTS subs)
  if(sub STREQUAL "help")
    string(APPEND cases "    help) COMPREPLY=($(compgen -W \"${sub_words}\" -- \"$cur\")); return ;;\n")
    continue()
  endif()
  help_options(opts values choices ${PROG} ${sub})
  list(JOIN opts " " opt_words)
  list(JOIN values " " value_words)
  string(APPEND cases "    ${sub}) opts=\"${opt_words}\" values=\"${value_words}\"\n")
  if(choices)
    # The value of an option of a closed set: its possible values.
    string(APPEND cases "      case \$prev in\n")
    foreach(choice IN LISTS choices)
      string(FIND "${choice}" "=" eq)
      string(SUBSTRING "${choice}" 0 ${eq} spelled)
      math(EXPR after "${eq} + 1")
      string(SUBSTRING "${choice}" ${after} -1 offered)
      string(REPLACE " " "|" pattern "${spelled}")
      string(APPEND cases
             "        ${pattern}) COMPREPLY=(\$(compgen -W \"${offered}\" -- \"\$cur\")); return ;;\n")
    endforeach()
    string(APPEND cases "      esac\n")
  endif()
  string(APPEND cases "      ;;\n")
endforeach()

file(WRITE ${OUT} "# bash completion for ${NAME} (generated at build time from its --help)
${fn}() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
  local sub='' opts='' values='' i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case \${COMP_WORDS[i]} in
      -*) ;;
      *) sub=\${COMP_WORDS[i]}; break ;;
    esac
  done
  case \$sub in
    '')
      if [[ \$cur == -* ]]; then
        COMPREPLY=(\$(compgen -W \"${top_words}\" -- \"\$cur\"))
      else
        COMPREPLY=(\$(compgen -W \"${sub_words}\" -- \"\$cur\"))
      fi
      return ;;
${cases}    *) return ;;
  esac
  # The value of an option: left to the shell's file-name completion (-o default).
  if [[ \" \$values \" == *\" \$prev \"* ]]; then
    COMPREPLY=()
    return
  fi
  COMPREPLY=(\$(compgen -W \"\$opts\" -- \"\$cur\"))
}
complete -o bashdefault -o default -F ${fn} ${NAME}
")
