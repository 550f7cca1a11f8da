# The Debian package (make deb), built by CPack from the install rules of the
# build that the tests ran on: no second build, no debian/ tree to keep in
# step with CMake. What debhelper would add is done here: man pages and the
# changelog compressed with gzip -9n, binaries stripped, the dependencies
# worked out by dpkg-shlibdeps from the binaries themselves.
include(GNUInstallDirs)
set(KELVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kelvane)

# Compressed copies of the man pages and the changelog: -n keeps the name and
# time stamp out, so the package is the same whenever it is built.
set(_compressed)
function(kelvane_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${source} ${output}
    DEPENDS ${source} VERBATIM)
  set(_compressed ${_compressed} ${output} PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(_pages)
foreach(page kelvane kelvane-cli kelvane-box)
  if(NOT KELVANE_GUI AND page STREQUAL "kelvane")
    continue()
  endif()
  kelvane_gzip(${PROJECT_SOURCE_DIR}/docs/${page}.1 ${PROJECT_BINARY_DIR}/package/${page}.1.gz)
  list(APPEND _pages ${PROJECT_BINARY_DIR}/package/${page}.1.gz)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/res/debian/changelog.in ${PROJECT_BINARY_DIR}/package/changelog @ONLY)
kelvane_gzip(${PROJECT_BINARY_DIR}/package/changelog ${PROJECT_BINARY_DIR}/package/changelog.gz)
# The README: its guides (connecting the line, boxes behind ser2net, many
# boxes at once, what the messages mean) are what an installed user reads.
kelvane_gzip(${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/package/README.md.gz)
add_custom_target(package-files ALL DEPENDS ${_compressed})

install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/package/changelog.gz ${PROJECT_BINARY_DIR}/package/README.md.gz
        ${PROJECT_SOURCE_DIR}/res/debian/copyright DESTINATION ${KELVANE_DOC_DIR})
# For a lab: LAVA's device type with an example device dictionary and jobs,
# labgrid's driver with an example environment and test (docs/lab.md).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/lava ${PROJECT_SOURCE_DIR}/contrib/labgrid
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kelvane PATTERN __pycache__ EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/docs/lab.md DESTINATION ${KELVANE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kelvane developers")
set(CPACK_PACKAGE_CONTACT "Kelvane maintainers <maintainers@users.noreply.c-seed-c2790ba6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load firmware into a satellite set-top box over a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelvane answers a satellite set-top box's boot loader on an RS-232 line and\n\
either sends a file into the box (a boot, data or program image, a whole\n\
flash image, a SatcoDX channel list, a still picture or key data) or reads an\n\
area of the box back into a file, in checksummed blocks.\n\
.\n\
The package holds the window (kelvane), a command-line front end running the\n\
same protocol code (kelvane-cli) and a simulated box on a pseudo-terminal for\n\
trying both without hardware (kelvane-box).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the package's own files: the build tree's tests install nothing, and the
# window's tool for README pictures is left out by its install rules.
include(CPack)
