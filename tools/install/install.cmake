# The install and the Debian package.
#
# `cmake --install build --prefix P` lays out the program folder the updater replaces as a whole
# (P/bin/tolvane and, beside it, the window host P/bin/libtolvane_gtk_host.so that the program
# loads when it shows windows; its resources in P/share/tolvane, where the program looks beside its
# own folder),
# the desktop entry P/share/applications/tolvane.desktop, which hands tolvane-app: links to
# P/bin/tolvane, and the icon in P/share/icons/hicolor/<size>/apps/tolvane.png. Component "app".
#
# `cpack -G DEB` (from the build folder) packages the same under /opt/tolvane, plus the component
# "package", which only the package installs: the desktop entry and the icon again where the desktop
# looks (/usr/share/applications, /usr/share/icons), the program without its debug information,
# and the marker share/tolvane/package-type, which tells the updater that the package manager
# updates this folder (the app does not: /opt/tolvane is root's, and dpkg keeps its file list).

set(TOLVANE_INSTALL_DIR ${CMAKE_CURRENT_LIST_DIR})
# Each size of the icon, and the drawing of it: hicolor folder name, then the file under icons/.
set(TOLVANE_INSTALL_ICONS 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)

install(TARGETS tolvane RUNTIME DESTINATION bin COMPONENT app)
# Found beside the program (platform/shown_windows.h), never on the library search path.
install(TARGETS tolvane_gtk_host LIBRARY DESTINATION bin COMPONENT app)
install(FILES ${TOLVANE_NOTICES} DESTINATION share/tolvane COMPONENT app)
# The About item's icon (menu/install.cpp), a resource.
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png DESTINATION share/tolvane/icons COMPONENT app)
foreach(icon IN LISTS TOLVANE_INSTALL_ICONS)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 drawing)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${drawing} DESTINATION share/icons/hicolor/${size}/apps
    RENAME tolvane.png COMPONENT app)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${drawing} DESTINATION /usr/share/icons/hicolor/${size}/apps
    RENAME tolvane.png COMPONENT package EXCLUDE_FROM_ALL)
endforeach()

# The desktop entry names the prefix, which is known only when the install runs.
function(tolvane_install_desktop_entry destination component)
  install(CODE "
    set(TOLVANE_DESKTOP_TEMPLATE \"${TOLVANE_INSTALL_DIR}/tolvane.desktop.in\")
    set(TOLVANE_DESKTOP_WORK \"${CMAKE_BINARY_DIR}/install-work\")
    set(TOLVANE_DESKTOP_DESTINATION \"${destination}\")
    include(\"${TOLVANE_INSTALL_DIR}/desktop_entry.cmake\")"
    COMPONENT ${component} ${ARGN})
endfunction()
tolvane_install_desktop_entry("\${CMAKE_INSTALL_PREFIX}/share/applications" app)
tolvane_install_desktop_entry(/usr/share/applications package EXCLUDE_FROM_ALL)

install(FILES ${TOLVANE_INSTALL_DIR}/package-type DESTINATION share/tolvane COMPONENT package EXCLUDE_FROM_ALL)
# The package's program keeps its symbol table (a crash report's stack still names the functions)
# but not its debug information, which is twenty times the program's size. The package installs
# its components in the order of CPACK_COMPONENTS_ALL, so the program is in place by now.
install(CODE "
  set(tolvane_program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tolvane\")
  if(NOT EXISTS \"\${tolvane_program}\")
    message(FATAL_ERROR \"\${tolvane_program} is not installed yet: the component app installs before package\")
  endif()
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${tolvane_program}\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/libtolvane_gtk_host.so\" COMMAND_ERROR_IS_FATAL ANY)"
  COMPONENT package EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane Desktop <noreply@tolvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Work with AI coding agents on a folder of your own disk")
set(CPACK_PACKAGE_DESCRIPTION "Tolvane Desktop lets a person work with AI coding agents on a folder of their own disk: each agent works in a session of its own, every turn ends in a checkpoint, and Save writes the session back into the folder.")
# The install rules name /usr/share absolutely: the package installs under a DESTDIR of its own
# with the prefix /opt/tolvane.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /opt/tolvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tolvane)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL app package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries the program and the window host link, with the versions this machine's build needs
# (dpkg-shlibdeps reads every ELF object of the package: GTK and WebKitGTK come in through the host),
# and the programs it runs: git for every folder (the managed git downloads only from a download
# service), xdg-open for the sign-in's browser page. The sign-in is stored in a Secret Service
# keychain, which gnome-keyring provides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git (>= 1:2.38), xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
