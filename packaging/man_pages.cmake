# Makes the man pages at build time: one for the program, one per command and
# one for the local development platform.
#
# NAME, SYNOPSIS and OPTIONS come from the built programs themselves (help2man
# reads their --help); the commands and their one-line summaries from
# `completion commands`, so a new command gets its page by itself. The rest of
# each page (DESCRIPTION, EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES) is written
# by hand in docs/man/<page>.h2m. A command without its text still gets a
# page, with a notice in place of the description that the man page test
# refuses, so a command cannot ship without its manual.
#
# cmake -DAGENT=<program> -DDEVPLATFORM=<program> -DTEXTS=<docs/man> -DOUT=<dir>
#       -DVERSION=<version> -DDOCDIR=<docdir> -DHELP2MAN=<help2man> -DGZIP=<gzip>
#       -P man_pages.cmake
execute_process(COMMAND "${AGENT}" completion commands OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${AGENT} completion commands failed: ${rc}")
endif()
# A summary's own semicolons would split CMake's lists: on the NAME line a
# comma reads the same.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

# Parallel lists: page name, NAME line, program, its help option.
set(pages zelto-service-agent)
set(names "runs Zelto services on this machine")
set(programs "${AGENT}")
set(help_options "--help")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(FIND "${line}" "\t" tab)
  string(SUBSTRING "${line}" 0 ${tab} cmd)
  math(EXPR rest "${tab} + 1")
  string(SUBSTRING "${line}" ${rest} -1 summary)
  # The NAME line reads as a phrase: "zelto-service-agent-run - run the service agent".
  string(SUBSTRING "${summary}" 0 1 first)
  string(TOLOWER "${first}" first)
  string(SUBSTRING "${summary}" 1 -1 tail)
  list(APPEND pages "zelto-service-agent-${cmd}")
  list(APPEND names "${first}${tail}")
  list(APPEND programs "${AGENT}")
  list(APPEND help_options "${cmd} --help")
endforeach()
list(APPEND pages zelto-devplatform)
list(APPEND names "local Zelto platform for trying the service agent on one machine")
list(APPEND programs "${DEVPLATFORM}")
list(APPEND help_options "--help")

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
list(LENGTH pages count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET pages ${i} page)
  list(GET names ${i} name)
  list(GET programs ${i} program)
  list(GET help_options ${i} help_option)
  set(text_file "${TEXTS}/${page}.h2m")
  if(EXISTS "${text_file}")
    file(READ "${text_file}" text)
  else()
    string(CONCAT text "[=DESCRIPTION]\nNo manual text has been written for this command: "
                       "docs/man/${page}.h2m is missing.\n")
  endif()
  # SEE ALSO: every other page, then the documents.
  set(refs)
  foreach(other IN LISTS pages)
    if(NOT other STREQUAL page)
      list(APPEND refs ".BR ${other} (1)")
    endif()
  endforeach()
  list(JOIN refs ",\n" refs_text)
  set(include_file "${OUT}/${page}.h2m")
  file(WRITE "${include_file}" "${text}\n[SEE ALSO]\n${refs_text}\n.PP\n"
    "The user guide, user-guide.md, and the reference for adapter authors, adapter-protocol.md, "
    "in ${DOCDIR} under the installation prefix (/usr for the Debian package).\n")
  set(out "${OUT}/${page}.1")
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --section=1 --manual "User Commands"
            "--source=zelto-service-agent ${VERSION}"
            "--version-string=${page} ${VERSION}"
            "--help-option=${help_option}" "--name=${name}"
            "--include=${include_file}" "--output=${out}" "${program}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${page}: ${rc}")
  endif()
  file(REMOVE "${include_file}")
  # The uncompressed page stays for the man page test; the compressed one is installed.
  execute_process(COMMAND "${GZIP}" -9nkf "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${page}: ${rc}")
  endif()
endforeach()
