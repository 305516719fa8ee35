# The Debian package: `cmake --build build --target package` (or `cpack` in the build folder)
# writes ravo-driver_<version>-<release>_<arch>.deb. Nothing here adds to the default build: the
# man page and the changelog are compressed when the package is assembled, not when the
# programs are built.
include_guard(GLOBAL)

set(RAVO_PACKAGE_MAINTAINER "Ravo driver maintainers <ravo-driver@example.com>"
    CACHE STRING "Maintainer field of the Debian package")
set(RAVO_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package")
# Debian 12 keeps system units under /lib (its /usr merge moves them in later releases).
set(RAVO_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "where the systemd unit is installed")

set(pkgSrc ${PROJECT_SOURCE_DIR}/packaging)
set(pkgOut ${PROJECT_BINARY_DIR}/packaging)
set(docDir share/doc/ravo-driver)

install(TARGETS ravo-driver RUNTIME DESTINATION bin)
# The simulators are a developer's kit, not commands for the PATH: their generic names stay
# out of /usr/bin.
install(TARGETS gateway-sim drivermgr-sim RUNTIME DESTINATION lib/ravo-driver)
# cpack strips the programs (CPACK_STRIP_FILES); like Debian's own builds, the stripped programs
# also lose the compiler's version notes.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(f bin/ravo-driver lib/ravo-driver/gateway-sim lib/ravo-driver/drivermgr-sim)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
")
install(FILES ${PROJECT_SOURCE_DIR}/etc/config.yaml DESTINATION /etc/ravo-driver)
install(FILES ${pkgSrc}/ravo-driver@.service DESTINATION ${RAVO_SYSTEMD_UNIT_DIR})
install(FILES ${pkgSrc}/copyright DESTINATION ${docDir})
install(FILES ${pkgSrc}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME ravo-driver)
# For the monitoring: the Prometheus alert rules and the Grafana dashboard.
install(FILES ${pkgSrc}/prometheus/ravo-driver-rules.yml ${pkgSrc}/grafana/ravo-driver.json
        DESTINATION share/ravo-driver)

# Debian wants the man page and the changelog compressed with gzip -9n (no name, no time
# stamp: the same input gives the same package).
configure_file(${pkgSrc}/ravo-driver.8.in ${pkgOut}/ravo-driver.8 @ONLY)
install(CODE "
  execute_process(COMMAND gzip -9nc ${pkgOut}/ravo-driver.8
                  OUTPUT_FILE ${pkgOut}/ravo-driver.8.gz COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9nc ${pkgSrc}/changelog
                  OUTPUT_FILE ${pkgOut}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
")
install(FILES ${pkgOut}/ravo-driver.8.gz DESTINATION share/man/man8)
install(FILES ${pkgOut}/changelog.Debian.gz DESTINATION ${docDir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravo-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RAVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RAVO_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the system user with adduser; the rest comes from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# First line: the synopsis; an empty line separates paragraphs (cpack indents the rest).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "device driver for Ravo field gateways
ravo-driver links to an industrial IoT platform's driver manager over gRPC,
collects the reports of Ravo field gateways over MQTT, types, scales and
range-checks their readings and publishes them on the platform bus (MQTT,
RabbitMQ or Kafka). Commands from the platform become gateway write requests.

The package runs one driver per service id as the systemd unit
ravo-driver@<id>.service and ships a gateway simulator and a driver manager
simulator for trials.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkgSrc}/conffiles ${pkgSrc}/postinst ${pkgSrc}/prerm
                                       ${pkgSrc}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
