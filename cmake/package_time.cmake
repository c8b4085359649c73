# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE), so
# that two builds of one commit give the same bytes, whenever and wherever
# they are packed.  Every member of a package is stamped with the time of
# the commit the sources come from, not with the time of packing: cpack
# takes that time from SOURCE_DATE_EPOCH.  A time that the environment
# already gives (dpkg-buildpackage gives the changelog's) is kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source ${CPACK_VANTREL_SOURCE_DIR})
  set(commit_time "")
  # A tree exported with git archive holds its commit's time in this file;
  # in a clone the file holds only the placeholder that git fills in.
  file(STRINGS ${source}/packaging/commit_time exported LIMIT_COUNT 1)
  if(exported MATCHES "^[0-9]+$")
    set(commit_time ${exported})
  else()
    # The sources' own clone, not a repository they happen to lie in.
    find_program(git git)
    if(git)
      execute_process(COMMAND ${git} -C ${source} rev-parse --show-toplevel
                      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed ERROR_QUIET)
      get_filename_component(real_source "${source}" REALPATH)
      if(NOT failed AND top)
        get_filename_component(real_top "${top}" REALPATH)
      endif()
      if(NOT failed AND real_top STREQUAL real_source)
        execute_process(COMMAND ${git} -C ${source} log -1 --format=%ct
                        OUTPUT_VARIABLE commit_time
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      endif()
    endif()
  endif()
  if(commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  else()
    message(WARNING "The time of the sources' commit is not known (no git "
      "clone, no exported tree), so the package's files carry the time of "
      "packing; set SOURCE_DATE_EPOCH for packages that can be made again "
      "bit for bit.")
  endif()
endif()

# A zip stores local times: in UTC, where the packing is done makes no
# difference.
set(ENV{TZ} UTC0)
