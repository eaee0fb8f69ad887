# Runs at install time (included from the install script): writes parvel.pc
# for the prefix in force now. Relative directories are given under ${prefix}
# so that pkg-config users can still override the prefix.
set(PARVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_parvel_dir IN ITEMS LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${PARVEL_PC_${_parvel_dir}}")
    set(PARVEL_PC_${_parvel_dir} "\${prefix}/${PARVEL_PC_${_parvel_dir}}")
  endif()
endforeach()
configure_file("${PARVEL_PC_TEMPLATE}" "${PARVEL_PC_OUTPUT}" @ONLY)
