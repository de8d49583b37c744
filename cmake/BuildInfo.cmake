# Writes the build information header of the core (script mode, run at every build).
# Inputs: SOURCE_DIR, TEMPLATE, OUTPUT, GIT_EXECUTABLE, PROJECT_VERSION_MAJOR/MINOR/PATCH,
# MPM_BUILD_NUMBER, MPM_RELEASE. The commit and branch are those of SOURCE_DIR when it is
# the top of a git work tree of its own (not a folder inside some other repository). The
# build date is SOURCE_DATE_EPOCH when set, else the commit's date, else now: the same
# commit built twice gives the same header, and the header changes only with the commit.
set(MPM_GIT_COMMIT "0000000000000000000000000000000000000000")
set(MPM_GIT_BRANCH "unknown")
set(commit_time "")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" here)
  endif()
  if(NOT failed AND top STREQUAL here)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%H%n%ct WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND log MATCHES "^([0-9a-f]+)\n([0-9]+)$")
      set(MPM_GIT_COMMIT ${CMAKE_MATCH_1})
      set(commit_time ${CMAKE_MATCH_2})
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND branch)
      set(MPM_GIT_BRANCH ${branch})
    endif()
  endif()
endif()
if(MPM_RELEASE)
  set(MPM_GIT_BRANCH release)
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND commit_time)
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()
string(TIMESTAMP MPM_BUILD_DATE "%a %Y-%m-%d %Y%m%d%H%M" UTC)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
