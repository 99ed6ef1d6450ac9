# The .deb: both programs, the systemd units and their account, the web
# assets, the docs and the deployment recipes. `cmake --build build --target
# package` writes build/tq-agent_<version>_<arch>.deb; scripts/package-check.sh
# installs it and runs the installed program.
include(GNUInstallDirs)

install(TARGETS tq-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tq-service)
  install(TARGETS tq-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The front ends look their assets up below the working folder, then
# $TQ_ASSETS_DIR, then <exe>/../share/tq-agent: the installed program finds
# these from any working folder.
foreach(assets webui-assets oa2-assets)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${assets})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${assets} DESTINATION ${CMAKE_INSTALL_DATADIR}/tq-agent)
  endif()
endforeach()

install(FILES
  ${PROJECT_SOURCE_DIR}/deploy/systemd/tq-gateway@.service
  ${PROJECT_SOURCE_DIR}/deploy/systemd/tq-server@.service
  ${PROJECT_SOURCE_DIR}/deploy/systemd/tq-client@.service
  ${PROJECT_SOURCE_DIR}/deploy/systemd/tq-service.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/tq-agent.sysusers
  DESTINATION lib/sysusers.d RENAME tq-agent.conf)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/tq-service.sysusers
  DESTINATION lib/sysusers.d RENAME tq-service.conf)

set(TQ_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tq-agent)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
  ${PROJECT_SOURCE_DIR}/docs/architecture.md ${PROJECT_SOURCE_DIR}/docs/decisions.md
  DESTINATION ${TQ_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/service/README.md DESTINATION ${TQ_DOC_DIR} RENAME tq-service.md)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/nginx ${PROJECT_SOURCE_DIR}/deploy/haproxy
  ${PROJECT_SOURCE_DIR}/deploy/squid ${PROJECT_SOURCE_DIR}/deploy/examples/
  DESTINATION ${TQ_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TQ Agent maintainers <tq-agent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tunnels TCP connections through WebSocket connections to a relay")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build folder; the package carries lean programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
