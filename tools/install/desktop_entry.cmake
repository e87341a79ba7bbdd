# Installs the desktop entry (tolvane.desktop) for the prefix being installed to; run by the install
# (install(CODE)), when the prefix is known: `cmake --install build --prefix P` names it there, and
# the package's install names /opt/tolvane. The entry starts P/bin/tolvane by its absolute path with
# the link it is handed (the one scheme, tolvane-app), so a link opened on the desktop reaches the
# running app through a second launch; its icon is the installed one, also by its path, so the
# entry shows it wherever it is registered from.
#   TOLVANE_DESKTOP_TEMPLATE     tolvane.desktop.in
#   TOLVANE_DESKTOP_WORK         a folder of the build tree to write the entry in first
#   TOLVANE_DESKTOP_DESTINATION  the folder it is installed into (DESTDIR is added by file(INSTALL))
get_filename_component(tolvane_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
string(REGEX REPLACE "/+$" "" tolvane_prefix "${tolvane_prefix}")
set(TOLVANE_DESKTOP_PROGRAM "${tolvane_prefix}/bin/tolvane")
set(TOLVANE_DESKTOP_ICON "${tolvane_prefix}/share/icons/hicolor/256x256/apps/tolvane.png")

# A desktop entry holds one key a line, and its values no control character (nor does an escape of
# Exec name one): a prefix with a line break, a tab or another cannot be written into one.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
       tolvane_controls)
if(TOLVANE_DESKTOP_PROGRAM MATCHES "[${tolvane_controls}]")
  message(FATAL_ERROR "the install prefix ${tolvane_prefix} holds a control character (a line break, a tab), which a desktop entry cannot name")
endif()
# Its values are UTF-8, too: a desktop reads an entry with a name in another encoding as broken.
# Every well-formed character of two to four bytes is taken out; a byte of 0x80 or more left over
# is one that no such character holds.
string(ASCII 128 tolvane_x80)
string(ASCII 143 tolvane_x8f)
string(ASCII 144 tolvane_x90)
string(ASCII 159 tolvane_x9f)
string(ASCII 160 tolvane_xa0)
string(ASCII 191 tolvane_xbf)
string(ASCII 194 tolvane_xc2)
string(ASCII 223 tolvane_xdf)
string(ASCII 224 tolvane_xe0)
string(ASCII 225 tolvane_xe1)
string(ASCII 236 tolvane_xec)
string(ASCII 237 tolvane_xed)
string(ASCII 238 tolvane_xee)
string(ASCII 239 tolvane_xef)
string(ASCII 240 tolvane_xf0)
string(ASCII 241 tolvane_xf1)
string(ASCII 243 tolvane_xf3)
string(ASCII 244 tolvane_xf4)
string(ASCII 255 tolvane_xff)
set(tolvane_tail "[${tolvane_x80}-${tolvane_xbf}]")
set(tolvane_utf8_character
    "[${tolvane_xc2}-${tolvane_xdf}]${tolvane_tail}"
    "${tolvane_xe0}[${tolvane_xa0}-${tolvane_xbf}]${tolvane_tail}"
    "[${tolvane_xe1}-${tolvane_xec}${tolvane_xee}${tolvane_xef}]${tolvane_tail}${tolvane_tail}"
    "${tolvane_xed}[${tolvane_x80}-${tolvane_x9f}]${tolvane_tail}"
    "${tolvane_xf0}[${tolvane_x90}-${tolvane_xbf}]${tolvane_tail}${tolvane_tail}"
    "[${tolvane_xf1}-${tolvane_xf3}]${tolvane_tail}${tolvane_tail}${tolvane_tail}"
    "${tolvane_xf4}[${tolvane_x80}-${tolvane_x8f}]${tolvane_tail}${tolvane_tail}")
list(JOIN tolvane_utf8_character "|" tolvane_utf8_character)
string(REGEX REPLACE "${tolvane_utf8_character}" "" tolvane_left "${TOLVANE_DESKTOP_PROGRAM}")
if(tolvane_left MATCHES "[${tolvane_x80}-${tolvane_xff}]")
  message(FATAL_ERROR "the install prefix ${tolvane_prefix} holds a name that is not UTF-8, which a desktop entry cannot name")
endif()
# The Exec key's program: bare unless it holds a character the format reserves (space " ' \ > < ~
# | & ; $ * ? # ( ) `), else quoted, with the four characters a quoted argument escapes (\ " ` $)
# escaped. Any other character stays bare, a letter outside ASCII too: xdg-open without a desktop
# session cannot start an Exec whose program is quoted. "%" is written "%%". Then the string
# value's own escape: each "\" of the value is written "\\".
set(tolvane_exec "${TOLVANE_DESKTOP_PROGRAM}")
string(FIND "${tolvane_exec}" "\\" tolvane_backslash)
if(tolvane_exec MATCHES "[ \"'><~|&;$*?#()`]" OR NOT tolvane_backslash EQUAL -1)
  set(tolvane_quoted TRUE)
else()
  set(tolvane_quoted FALSE)
endif()
string(REPLACE "%" "%%" tolvane_exec "${tolvane_exec}")
if(tolvane_quoted)
  string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" tolvane_exec "${tolvane_exec}")
  set(tolvane_exec "\"${tolvane_exec}\"")
endif()
string(REPLACE "\\" "\\\\" TOLVANE_DESKTOP_EXEC "${tolvane_exec}")
# The other keys are plain strings: only "\" is escaped.
string(REPLACE "\\" "\\\\" TOLVANE_DESKTOP_PROGRAM "${TOLVANE_DESKTOP_PROGRAM}")
string(REPLACE "\\" "\\\\" TOLVANE_DESKTOP_ICON "${TOLVANE_DESKTOP_ICON}")

# Written into a folder of this install's own, so that two installs at once (to two prefixes) never
# install each other's entry.
string(SHA1 tolvane_run "$ENV{DESTDIR}|${TOLVANE_DESKTOP_DESTINATION}|${tolvane_prefix}")
string(SUBSTRING "${tolvane_run}" 0 12 tolvane_run)
string(RANDOM LENGTH 12 tolvane_random)
set(tolvane_work "${TOLVANE_DESKTOP_WORK}/${tolvane_run}-${tolvane_random}")
configure_file("${TOLVANE_DESKTOP_TEMPLATE}" "${tolvane_work}/tolvane.desktop" @ONLY)
# file(INSTALL) takes a file of the same time as the one it would install for up to date, and the
# entry written a moment ago for another prefix can be: the installed one goes first.
file(REMOVE "$ENV{DESTDIR}${TOLVANE_DESKTOP_DESTINATION}/tolvane.desktop")
file(INSTALL DESTINATION "${TOLVANE_DESKTOP_DESTINATION}" TYPE FILE FILES "${tolvane_work}/tolvane.desktop")
file(REMOVE_RECURSE "${tolvane_work}")
