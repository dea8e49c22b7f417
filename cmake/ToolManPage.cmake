# Writes the manual page of quorsdf-tool from its own help texts:
#   cmake -DTOOL=path/to/quorsdf-tool -DOUT=quorsdf-tool.1 -DVERSION=1.0.0 -DDOCDIR=share/doc/quorsdf
#         -P ToolManPage.cmake
# The tool's "--help" lists the commands; each "COMMAND --help" becomes a
# subsection.
if(NOT TOOL OR NOT OUT)
  message(FATAL_ERROR "TOOL and OUT are required")
endif()
# A sanitized build of the tool must not fail here for its exit-time reports.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")

function(help_of out)
  execute_process(COMMAND ${TOOL} ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${TOOL} ${ARGN} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as unfilled roff lines: backslashes and hyphens escaped, and no
# line starting with a control character.
function(roff_block out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

help_of(usage --help)
roff_block(usage_roff "${usage}")

# The command list: lines of two blanks, a name, and its summary.
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]* +[^\n]*" command_lines "${usage}")
set(commands "")
foreach(line IN LISTS command_lines)
  string(REGEX REPLACE "^\n  ([a-z][a-z0-9-]*) .*" "\\1" name "${line}")
  list(APPEND commands ${name})
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no commands found in the help of ${TOOL}")
endif()

set(page ".TH QUORSDF-TOOL 1 \"\" \"quorsdf ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nquorsdf\\-tool \\- the device functions of libquorsdf from the command line\n")
string(APPEND page ".SH SYNOPSIS\n.B quorsdf\\-tool\n.I COMMAND\n[\\fIoptions\\fR]\n")
string(APPEND page ".SH DESCRIPTION\n${usage_roff}")
string(APPEND page ".SH COMMANDS\n")
foreach(name IN LISTS commands)
  help_of(text ${name} --help)
  # The common options are in the description already.
  string(REGEX REPLACE "\nCommon options:.*" "" text "${text}")
  roff_block(text_roff "${text}")
  string(APPEND page ".SS ${name}\n${text_roff}")
endforeach()
string(APPEND page ".SH ENVIRONMENT\n.TP\n.B QUOR_PRYMX_CFG_PATH\n"
       "A directory holding quorConfig.ini, used when \\fB\\-\\-config\\fR is not given.\n")
string(APPEND page ".SH FILES\n.TP\n.I ./quorConfig.ini\n.TP\n.I /usr/etc/quorConfig.ini\n"
       "The configuration, when neither \\fB\\-\\-config\\fR nor QUOR_PRYMX_CFG_PATH names one.\n"
       ".TP\n.I ${DOCDIR}/examples/quorConfig.ini\n"
       "An example configuration with every key and its default, under the installation prefix "
       "(/usr for the Debian packages).\n")
string(APPEND page ".SH SEE ALSO\n${DOCDIR}/tool.md and ${DOCDIR}/configuration.md under the installation prefix\n")
file(WRITE ${OUT} "${page}")
