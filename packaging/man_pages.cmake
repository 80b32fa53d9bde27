# Makes the man pages at build time: one for the program and one per command,
# the commands and their one-line summaries read from the built program
# itself (`completion commands`), so a new command gets its page by itself.
#
# cmake -DAGENT=<program> -DOUT=<dir> -DVERSION=<version> -DDOCDIR=<docdir>
#       -DHELP2MAN=<help2man> -DGZIP=<gzip> -P man_pages.cmake
execute_process(COMMAND "${AGENT}" completion commands OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${AGENT} completion commands failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(pages zelto-service-agent)
set(names "runs Zelto services on this machine")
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
  list(APPEND help_options "${cmd} --help")
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
list(LENGTH pages count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET pages ${i} page)
  list(GET names ${i} name)
  list(GET help_options ${i} help_option)
  # SEE ALSO: every other page, then the documents.
  set(refs)
  foreach(other IN LISTS pages)
    if(NOT other STREQUAL page)
      list(APPEND refs ".BR ${other} (1)")
    endif()
  endforeach()
  list(JOIN refs ",\n" refs_text)
  set(include_file "${OUT}/${page}.h2m")
  file(WRITE "${include_file}" "[SEE ALSO]\n${refs_text}\n.PP\n"
    "The user guide, user-guide.md, and the reference for adapter authors, adapter-protocol.md, "
    "in ${DOCDIR} under the installation prefix (/usr for the Debian package).\n")
  set(out "${OUT}/${page}.1")
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --section=1 --manual "User Commands"
            "--source=zelto-service-agent ${VERSION}"
            "--version-string=${page} ${VERSION}"
            "--help-option=${help_option}" "--name=${name}"
            "--include=${include_file}" "--output=${out}" "${AGENT}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${page}: ${rc}")
  endif()
  file(REMOVE "${include_file}")
  execute_process(COMMAND "${GZIP}" -9nf "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${page}: ${rc}")
  endif()
endforeach()
