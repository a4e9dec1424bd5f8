# Install-time part of the install rules, included from cmake_install.cmake with _src,
# _readme_example, _bindir, _docdir and _stage_dir set: the systemd unit with this install's
# paths, and the settings directory. The env file holds a secret once filled in: owner-only.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_etc "/etc")
  set(_unitdir "/usr/lib/systemd/system")
else()
  set(_etc "${CMAKE_INSTALL_PREFIX}/etc")
  set(_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(TROVEXACON_BIN_DIR "${CMAKE_INSTALL_PREFIX}/${_bindir}")
set(TROVEXACON_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${_docdir}")
set(TROVEXACON_ETC_DIR "${_etc}/trovexacon")

set(_staged "${_stage_dir}/trovexacon.service")
configure_file("${_src}/trovexacon.service.in" "${_staged}" @ONLY)
file(INSTALL DESTINATION "${_unitdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_staged}")
file(INSTALL DESTINATION "${TROVEXACON_ETC_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE RENAME env FILES "${_src}/env.example")
file(INSTALL DESTINATION "${TROVEXACON_ETC_DIR}/conf" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_readme_example}")
