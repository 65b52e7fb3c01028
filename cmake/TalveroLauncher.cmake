# talvero_launcher(NAME TARGET): the launcher scripts/NAME.in, which runs a legacy program with
# TARGET (a channel-library stand-in) as its libTalveroCan.so.5. Written twice: into the build
# tree, pointing at the built libraries, and for installing, pointing at the installed ones,
# with TARGET installed into a private folder of its own (never the linker's default path).
function(talvero_launcher name target)
  set(exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  get_target_property(TALVERO_CHANNEL_LIB_DIR ${target} LIBRARY_OUTPUT_DIRECTORY)
  set(TALVERO_WRAPPER_DIR ${CMAKE_BINARY_DIR}/usermode/wrapper)
  configure_file(${PROJECT_SOURCE_DIR}/scripts/${name}.in ${CMAKE_BINARY_DIR}/${name} @ONLY
                 FILE_PERMISSIONS ${exec_perms})

  get_filename_component(private_dir ${TALVERO_CHANNEL_LIB_DIR} NAME)
  set(private_dir ${TALVERO_PRIVATE_LIBDIR}/${private_dir})
  install(TARGETS ${target} LIBRARY DESTINATION ${private_dir} NAMELINK_SKIP)
  set(TALVERO_CHANNEL_LIB_DIR ${CMAKE_INSTALL_PREFIX}/${private_dir})
  # The installed wrapper needs no help where the dynamic linker looks by default.
  set(TALVERO_WRAPPER_DIR ${CMAKE_INSTALL_FULL_LIBDIR})
  if(TALVERO_WRAPPER_DIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    set(TALVERO_WRAPPER_DIR "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/scripts/${name}.in ${CMAKE_BINARY_DIR}/install/${name} @ONLY
                 FILE_PERMISSIONS ${exec_perms})
  install(PROGRAMS ${CMAKE_BINARY_DIR}/install/${name} DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
