# Writes OUTPUT, a C++ source that defines kBuildCommit: the commit SOURCE
# was checked out at (12 hex digits), ", with local changes" when tracked
# files differ from it, or "unknown" outside a git checkout. Run at every
# build; the file is rewritten only when its text changes, so that an
# unchanged tree relinks nothing.
set(commit "unknown")
find_program(GIT git)
if(GIT)
  # Only SOURCE's own history counts, not that of a checkout it lies in.
  execute_process(COMMAND ${GIT} -c safe.directory=${SOURCE} -C ${SOURCE} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE}" source_path)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT failed AND top STREQUAL source_path)
    execute_process(COMMAND ${GIT} -c safe.directory=${SOURCE} -C ${SOURCE} rev-parse --short=12 --verify -q HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  else()
    set(failed 1)
  endif()
  if(NOT failed AND head MATCHES "^[0-9a-f]+$")
    set(commit ${head})
    execute_process(COMMAND ${GIT} -c safe.directory=${SOURCE} -C ${SOURCE} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      string(APPEND commit ", with local changes")
    endif()
  endif()
endif()
set(text "#include \"app/BuildCommit.h\"\n\nconst char kBuildCommit[] = \"${commit}\";\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
