# The first rule of an installation: notes in XEL_INSTALL_RECORD, under
# the DESTDIR and prefix of this installation, the folders of
# XEL_INSTALL_DIRS (and their parents) that do not exist yet, the ones it
# creates. make uninstall removes those once empty, never one that was
# there before. Installed again in the same place, what the first time
# created is still the installation's.
set(where "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(created)
if(EXISTS "${XEL_INSTALL_RECORD}")
  file(STRINGS "${XEL_INSTALL_RECORD}" created)
  list(POP_FRONT created last_where)
  if(NOT last_where STREQUAL where)
    set(created)
  endif()
endif()
foreach(dir IN LISTS XEL_INSTALL_DIRS)
  if(IS_ABSOLUTE "${dir}")
    set(path "$ENV{DESTDIR}${dir}")
  else()
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  while(NOT EXISTS "${path}")
    list(APPEND created "${path}")
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES created)
# Deepest first: a folder sorts after its parent.
list(SORT created ORDER DESCENDING)
list(PREPEND created "${where}")
list(JOIN created "\n" lines)
file(WRITE "${XEL_INSTALL_RECORD}" "${lines}\n")
