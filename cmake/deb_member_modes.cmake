# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS).  A
# .deb is an ar archive of three members, and cpack gives each the mode of
# the file it wrote it from, so the umask of whoever packs shows in the
# package (100664 under umask 002).  Each member gets 100644, as dpkg-deb
# gives it, so that the package is the same under any umask.
set(wanted "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(READ ${package} magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  file(SIZE ${package} size)
  set(mode_file ${package}.mode)
  file(WRITE ${mode_file} "${wanted}")
  # Each member: a header of 60 bytes (the mode at 40, the size at 48),
  # then its bytes, padded to an even count.
  set(at 8)
  while(at LESS size)
    file(READ ${package} header OFFSET ${at} LIMIT 60)
    string(LENGTH "${header}" length)
    if(NOT length EQUAL 60 OR NOT header MATCHES "`\n$")
      message(FATAL_ERROR "${package}: no member header at byte ${at}")
    endif()
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT mode STREQUAL wanted)
      math(EXPR mode_at "${at} + 40")
      execute_process(
        COMMAND dd of=${package} bs=1 seek=${mode_at} count=8 conv=notrunc
        INPUT_FILE ${mode_file}
        RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE dd_error)
      if(failed)
        message(FATAL_ERROR "cannot set the mode of a member of ${package}: ${dd_error}")
      endif()
    endif()
    math(EXPR at "${at} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE ${mode_file})
endforeach()
