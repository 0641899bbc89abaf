# Writes the completion script of one shell by running the built program:
#   cmake -DVESK=path/to/vesk -DCOMPLETION_SHELL=bash -DOUTPUT=file -P generate-completion.cmake
# The script comes from the command line's own definition, so it needs no
# repository, passphrase or configuration: the program runs in an empty
# environment of its own, whose HOME is a scratch directory below the
# output's, so that nothing of the builder's account goes into the file or
# is touched by the run.
foreach(var VESK COMPLETION_SHELL OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate-completion.cmake needs -D${var}=...")
  endif()
endforeach()
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
set(home "${out_dir}/.home-${COMPLETION_SHELL}")
file(REMOVE_RECURSE "${home}")
file(MAKE_DIRECTORY "${home}")
execute_process(
  COMMAND env -i "HOME=${home}" "PATH=/usr/bin:/bin" "${VESK}" completion "${COMPLETION_SHELL}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${home}")
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "vesk completion ${COMPLETION_SHELL} failed (${rc}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
