# cmake -DTARGET=<program> -DLINK=<path> -P LinkTool.cmake
# Points LINK at TARGET. A link that already points there is left alone, so a
# build that runs while tests use the tool folder never takes a tool away
# from under them.
if(IS_SYMLINK "${LINK}")
  file(READ_SYMLINK "${LINK}" current)
  if(current STREQUAL TARGET)
    return()
  endif()
endif()
if(EXISTS "${LINK}" OR IS_SYMLINK "${LINK}")
  file(REMOVE "${LINK}")
endif()
get_filename_component(dir "${LINK}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(CREATE_LINK "${TARGET}" "${LINK}" SYMBOLIC)
