# Writes OUTPUT, a C++ source holding INPUT (docs/commands.md) as one text, for `tolvane call
# --help NAME`. The delimiter of the raw literal never occurs in the document.
file(READ ${INPUT} reference)
file(WRITE ${OUTPUT}.tmp "// Generated from docs/commands.md.\n#include <string_view>\nnamespace tolvane {\nextern const std::string_view COMMAND_REFERENCE_TEXT;\nconst std::string_view COMMAND_REFERENCE_TEXT = R\"tolvane_doc(${reference})tolvane_doc\";\n}  // namespace tolvane\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
