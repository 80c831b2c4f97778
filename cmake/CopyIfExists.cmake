# Copies SRC (a file, or a folder's contents) into DST when it exists; a missing optional runtime file
# only switches its feature off at run time.
if(IS_DIRECTORY "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
elseif(EXISTS "${SRC}")
  file(COPY "${SRC}" DESTINATION "${DST}")
endif()
