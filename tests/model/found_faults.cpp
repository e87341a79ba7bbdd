#include "model/found_faults.h"

namespace model_trials {

const std::vector<FoundFault>& found_faults() {
    static const std::vector<FoundFault> faults = {
        {"discard_over_a_folder", FolderKind::plain,
         "A discard of a checkpoint's change to a file an agent later turned into a folder answered the system's "
         "\"Is a directory\" after recording the present state; it now refuses first, naming the folder.",
         R"(agent 1 to-folder "logo.png" #b74d41
agent 0 set-line "notes.txt" line 2 #a4c081
agent 1 set-line "docs/deep/more.md" line 1 #83bf55
save 0
discard-file 0 pick 7
)"},
        {"pull_file_where_a_folder_is", FolderKind::plain,
         "A Pull whose merge met a file on one side where the other side had a folder answered git's own "
         "merge-tree report; it now says what stands in the way in the user's words, with nothing changed.",
         R"(agent 1 to-folder "docs/guide.md" #661944
user set-line "docs/guide.md" line 10 #9a3f7
snapshot
pull 1
)"},
        {"resolution_file_where_a_folder_is", FolderKind::plain,
         "A conflict resolution whose merge met a file on one side where the other side had a folder answered "
         "git's own merge-tree report (or asked for a resolution of git's moved-aside name); it now says what "
         "stands in the way in the user's words, with nothing changed.",
         R"(create
agent 0 to-folder "notes.txt" #3e06a
agent 1 write "notes.txt" #cd21de
save 1
resolve 0 pick 11
)"},
        {"restore_replaces_an_edit_it_recorded", FolderKind::plain,
         "An agent's edit made while a restore recorded the session's present state, and recorded in its "
         "\"Before restore\", was then replaced by the restored checkpoint's version, as a restore does; the trials "
         "called it lost. Only an edit no commit of the operation holds is lost.",
         R"(agent 0 append "docs/guide.md" #e09928
restore 1 pick 10 | during on_walk_path 1 agent 1 set-line "README.md" line 5 #523d86 @
)"},
        {"restore_meets_an_edit_after_its_record", FolderKind::plain,
         "An agent's edit made after a restore recorded the session's present state, at the moment the restore "
         "wrote that file, was overwritten with no copy anywhere; the restore now checks each file against its "
         "record right before it writes it, keeps the edit, puts back what it had already restored and says so.",
         R"(agent 0 append "docs/guide.md" #e09928
agent 0 set-line "README.md" line 3 #8f8695
restore 0 pick 10 | during on_restore_write 2 agent 0 set-line "notes.txt" line 5 #523d86 @
)"},
        {"discard_over_an_edit_after_its_recording", FolderKind::caseless,
         "A discard whose \"Before discard\" walk had taken the file in before an agent wrote it removed or wrote "
         "over that edit, which no commit held; it now checks the file against what it recorded and refuses, "
         "leaving the edit as it is.",
         R"(agent 0 append "logo.png" #a1c0de
discard-file 0 pick 1 | during on_walk_path 1 agent 0 set-line "README.md" line 13 #70ea01
)"},
        {"save_stopped_after_a_case_only_rename", FolderKind::caseless,
         "A Save that stopped at a link the folder can't hold had already given a file the session's spelling "
         "(\"src/util.h\" to \"src/Util.h\"), and its answer said the folder no longer holds src/util.h and every "
         "other file is as it was; the rename now comes only after what was checked before it is in place, with its "
         "own write right after.",
         R"(agent 0 case-rename "src/util.h" #fcbc52
agent 0 link-inside "link-a" #e8e6d4
save 0
)"},
    };
    return faults;
}

const FoundFault* find_found_fault(const std::string& name) {
    for (const FoundFault& fault : found_faults())
        if (fault.name == name) return &fault;
    return nullptr;
}

}  // namespace model_trials
