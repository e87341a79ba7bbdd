# Writes THIRD-PARTY-NOTICES.txt: the Debian copyright file of each library the core links, in the
# order given, unchanged. Run with cmake -P:
#   -DOUTPUT=<file>  -DPACKAGES=<pkg>,<pkg>,...  (installed package names)  [-DDOC_DIR=/usr/share/doc]
# Nothing in the output depends on the time or the machine beyond the files themselves, so the
# same packages give the same bytes.
if(NOT OUTPUT OR NOT PACKAGES)
  message(FATAL_ERROR "third_party_notices.cmake needs OUTPUT and PACKAGES")
endif()
if(NOT DOC_DIR)
  set(DOC_DIR /usr/share/doc)
endif()

string(REPEAT "=" 78 rule)
set(text "Third-party notices for Tolvane Desktop\n\n")
string(APPEND text "Tolvane Desktop uses the open-source libraries below. Each section is the library's\n")
string(APPEND text "copyright and licence notice as its Debian package ships it.\n")

string(REPLACE "," ";" packages "${PACKAGES}")
foreach(package IN LISTS packages)
  set(file "${DOC_DIR}/${package}/copyright")
  string(APPEND text "\n${rule}\n${package}\n${rule}\n\n")
  if(EXISTS "${file}")
    file(READ "${file}" notice)
    string(APPEND text "${notice}")
  else()
    # Said in the file as well as on the console, so a gap is never silent.
    message(WARNING "no copyright file for ${package} at ${file}")
    string(APPEND text "(The notice of ${package} was not found when this build was made.)\n")
  endif()
endforeach()

file(WRITE "${OUTPUT}" "${text}")
