# Writes kvxdisc(1) with help2man from the program's --help, plus one section per subcommand
# from that subcommand's own --help, so that the page never says anything the program does not.
#   cmake -DCLI=kvxdisc -DHELP2MAN=help2man -DOUT=kvxdisc.1 -P ManPage.cmake
execute_process(COMMAND ${CLI} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CLI} --help failed (${rc})")
endif()
string(REGEX MATCH "\n[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:\n[^\n]+(\n  [^\n]+)*" listing "${help}")
if(listing STREQUAL "")
  message(FATAL_ERROR "no subcommands in the output of ${CLI} --help")
endif()
string(REGEX MATCHALL "\n  [a-z][a-z-]*" names "${listing}")
set(include_text "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${CLI} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CLI} ${name} --help failed (${rc})")
  endif()
  # The exit statuses are the top page's section, not repeated under every command.
  string(FIND "${text}" "\nExit status:" footer)
  if(footer GREATER 0)
    string(SUBSTRING "${text}" 0 ${footer} text)
    string(APPEND text "\n")
  endif()
  # roff: a line may not start with a dot or a quote, and backslashes are escapes.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "${text}")
  string(APPEND include_text ".SS kvxdisc ${name}\n.nf\n${text}.fi\n")
endforeach()
get_filename_component(folder ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
# The sections --help has no room for: examples, the JSON schema, environment, files, statuses.
file(READ ${PROJECT_SOURCE_DIR}/tools/kvxdisc/kvxdisc.h2m sections)
file(WRITE ${OUT}.include "${include_text}${sections}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1
                        "--name=read discs into images, burn images, copy a DVD's files, drive simulated drives"
                        --include=${OUT}.include --output=${OUT}.part ${CLI}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
file(RENAME ${OUT}.part ${OUT})
