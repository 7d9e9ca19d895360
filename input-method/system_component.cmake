# Writes the input method's IBus component description for a system-wide install: the daemon
# lists the engines of the descriptions in its own folder in its settings, and starts the
# description's program itself when the engine is chosen.
#   cmake -DSOURCE=<mivona-ime.xml> -DPROGRAM=<MivonaIME> -DCLIENT=<mivona-desktop> -DOUT=<file> -P system_component.cmake
# Run at install time with SOURCE, PROGRAM and CLIENT set and OUT left out, it writes
# <prefix>/share/ibus/component/mivona.xml.
if(NOT OUT)
  set(OUT "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/ibus/component/mivona.xml")
endif()

# The command line is split as a shell would; single quotes keep each path whole.
function(shell_quoted var text)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${var} "'${text}'" PARENT_SCOPE)
endfunction()
shell_quoted(program "${PROGRAM}")
shell_quoted(client "${CLIENT}")
set(exec "${program} --client ${client}")
string(REPLACE "&" "&amp;" exec "${exec}")
string(REPLACE "<" "&lt;" exec "${exec}")
string(REPLACE ">" "&gt;" exec "${exec}")

file(READ "${SOURCE}" xml)
string(REPLACE "<exec></exec>" "<exec>${exec}</exec>" written "${xml}")
if(written STREQUAL xml)
  message(FATAL_ERROR "${SOURCE} has no empty <exec> element to fill")
endif()
file(WRITE "${OUT}" "${written}")
message(STATUS "Installing: ${OUT}")
