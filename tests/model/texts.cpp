#include "model/texts.h"

#include <regex>
#include <vector>

namespace model_trials {
namespace {

struct Pattern {
    OpKind kind;
    const char* name;
    const char* regex;  // the whole text
    bool folder_untouched;
};

// A session name, a list of paths (git's bytes shown as text; a path may hold ", "), free words.
#define NAME "'[^']*'"
#define PATHS ".+"

const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> all = {
        // The folder-snapshot command over its budget of entries and seconds (checkpoint/snapshot.h
        // `FOLDER_TOO_LARGE`): on a folder whose every write is slow, an edit held at one of its
        // hooks can take it past five seconds; nothing is committed.
        {OpKind::snapshot, "over budget", "Folder too large to snapshot", true},
        // The Save (sessions/save.h, sessions/folder_write.h, sessions/ignored_files.h).
        {OpKind::save, "no copy of",
         "Couldn't save session " NAME ": saving would replace or delete files in your folder that Tolvane has no "
         "copy of: " PATHS "\\. Nothing was written — move those files aside, or wait until they stop changing, and "
         "try Save again\\.",
         true},
        // A session path and a listed folder file of another spelling, one file on a folder that
        // doesn't tell case apart (sessions/folder_write.h `two_names_refusal`), alone or with the
        // files the folder holds that no copy does.
        {OpKind::save, "two names of one file",
         "Couldn't save session " NAME ": the session's " PATHS " and your " PATHS " are one file in your folder, "
         "which doesn't tell upper from lower case(, and so are [0-9]+ other pairs?)?\\. Nothing was written — rename "
         "one of them and try Save again\\.",
         true},
        {OpKind::save, "two names of one file, and no copy of",
         "Couldn't save session " NAME ": the session's " PATHS " and your " PATHS " are one file in your folder, "
         "which doesn't tell upper from lower case(, and so are [0-9]+ other pairs?)?; and saving would replace or "
         "delete files in your folder that Tolvane has no copy of: " PATHS "\\. Nothing was written — rename one of "
         "them, move those files aside, and try Save again\\.",
         true},
        {OpKind::save, "changed while writing",
         "Couldn't save session " NAME ": " PATHS " changed in your folder while the Save was writing, so Tolvane left "
         "(it|them) as you have (it|them) and stopped\\. .*Your session is unchanged — .*",
         false},
        // A file a program held open for writing when the write took it out of its place.
        {OpKind::save, "held open for writing",
         "Couldn't save session " NAME ": a program has " PATHS " open for writing in your folder, so Tolvane left "
         "(it as it is|them as they are) and stopped\\. .*Your session is unchanged — close (it|them) there and Save "
         "again\\.",
         false},
        {OpKind::save, "two of the session's files one name",
         "Couldn't save session " NAME ": the session's " PATHS " and " PATHS " would be one file in your folder, "
         "which doesn't tell upper from lower case(, and so would [0-9]+ other pairs?)?(; and saving would replace "
         "or delete files in your folder that Tolvane has no copy of: " PATHS ")?\\. Nothing was written — rename "
         "one of them(, move those files aside,)? and try Save again\\.",
         true},
        {OpKind::save, "grew too large",
         "Couldn't save session " NAME ": " PATHS " grew to 10 MB or more in the session and can't be saved; saving "
         "would delete it from your folder\\. Nothing was written\\.",
         true},
        {OpKind::save, "ignored files in the session",
         "Couldn't save session " NAME ": the folder's files would replace files the session ignores: " PATHS
         "\\. Nothing was written — move them or add them to the session first\\.",
         true},
        {OpKind::save, "path not written",
         "Couldn't save session " NAME ": the merge names a path Tolvane won't write into your folder: " PATHS, true},
        {OpKind::save, "conflict not as text",
         "Couldn't save session " NAME ": the merge conflicted in " PATHS " but none of it can be resolved as text",
         true},
        {OpKind::save, "conflict not shown",
         "Couldn't save session " NAME ": the merge has a conflict Tolvane can't show you( in " PATHS ")? — .*", true},
        // Files renamed on one side and deleted on the other (sessions/save.h): both names, and the
        // ways out.
        {OpKind::save, "renamed and deleted",
         "Couldn't save session " NAME ": (you|the session) renamed .+; git can't bring the two together\\. "
         "Nothing was written — .+\\.",
         true},
        // A write into the folder that failed part way (the files before it stay written and are
        // named; the driver checks the failure is one the folder's kind makes).
        {OpKind::save, "could not sync",
         "Couldn't sync the published changes to your folder: .*\\. (Nothing in your folder was changed\\.|Your "
         "folder already .*; every other file is as it was\\.) Your session is unchanged — Save again once the "
         "folder can be written to\\.",
         false},
        // A write that stopped at a link on a folder that holds none: every link of the write named
        // (the driver checks the folder's kind and that each is a link of the merge).
        {OpKind::save, "links not held",
         "Couldn't sync the published changes to your folder: the folder's disk can't hold symbolic links: " PATHS
         "\\. (Nothing in your folder was changed\\.|Your folder already .*; every other file is as it was\\.) Your "
         "session is unchanged — remove the links? from the session, or save into a folder on another disk\\.",
         false},
        // A session whose agent's own git put its HEAD on another branch with changes, or onto a
        // history of its own (sessions/integrity/head_on_branch.h).
        {OpKind::save, "outside its own history",
         "Couldn't save session " NAME ": " NAME " is working outside its own history \\([^)]*\\); Tolvane left it "
         "alone\\. Nothing was published — commit or discard the changes in the session and try again\\.",
         true},
        {OpKind::pull, "outside its own history",
         "Couldn't update session " NAME ": " NAME " is working outside its own history \\([^)]*\\); Tolvane left "
         "it alone\\. Nothing was changed — commit or discard the changes in the session and try again\\.",
         true},
        {OpKind::save_close, "closing: large files",
         "Couldn't save and close session " NAME ": it holds files of 10 MB or more that can't be saved into your "
         "folder: " PATHS "\\. Nothing was written — move them out of the session folder, or save without closing "
         "the session\\.",
         true},
        {OpKind::save_close, "closing: ignored files",
         "Couldn't save and close session " NAME ": it holds files its ignore rules keep out of every commit, which "
         "closing would delete: " PATHS "\\. Nothing was written — move them out of the session folder, or save "
         "without closing the session\\.",
         true},
        {OpKind::save_close, "closing: files no commit holds",
         "Couldn't save and close session " NAME ": it holds files that can't be saved into your folder: " PATHS
         "\\. Nothing was written — move them out of the session folder, or save without closing the session\\.",
         true},
        // The Pull (sessions/pull.h, sessions/ignored_files.h).
        {OpKind::pull, "no copy of",
         "Couldn't pull folder changes into " NAME ": the update would replace files in the session that Tolvane has "
         "no copy of: " PATHS "\\. Nothing was changed — move them aside, or add them to the session, and try "
         "again\\.",
         true},
        {OpKind::pull, "changed while writing",
         "Couldn't pull folder changes into " NAME ": " PATHS " changed in the session while the update was writing, "
         "so Tolvane put the update back and kept (that change|those changes)\\. Update again to bring in the "
         "folder's changes\\.",
         true},
        // Every path the write stopped at held open for writing by a program (an agent's tool
        // appending to its log).
        {OpKind::pull, "held open for writing",
         "Couldn't pull folder changes into " NAME ": a program has " PATHS " open for writing in the session, so "
         "Tolvane left (it as it is|them as they are) and put the update back\\. Close (it|them) there and Update "
         "again to bring in the folder's changes\\.",
         true},
        {OpKind::pull, "ignored files in the session",
         "Couldn't update session " NAME ": the folder's files would replace files the session ignores: " PATHS
         "\\. Nothing was changed — move them or add them to the session first\\.",
         true},
        {OpKind::pull, "conflict not shown",
         "Couldn't pull folder changes into " NAME ": the merge has a conflict Tolvane can't show you( in " PATHS
         ")? — (a file on one side stands where the other side has a folder|git couldn't work out where a renamed "
         "folder's contents belong)\\. Nothing was changed — rename .*, in the session or in your folder, and try "
         "again\\.",
         true},
        // Files renamed on one side and deleted on the other (sessions/merge_write.h
        // `unshown_conflict`): both names, and the ways out in the session.
        {OpKind::pull, "renamed and deleted",
         "Couldn't pull folder changes into " NAME ": (you|the session) renamed .+; git can't bring the two "
         "together\\. Nothing was changed — .+ and Update again.*\\.",
         true},
        // The conflict resolution (sessions/resolution.h).
        {OpKind::resolve, "outside its own history",
         "Couldn't update session " NAME ": " NAME " is working outside its own history \\([^)]*\\); Tolvane left "
         "it alone\\. Nothing was changed — commit or discard the changes in the session and try again\\.",
         true},
        {OpKind::resolve, "other revision",
         "Couldn't apply the resolution in " NAME ": it was made against a revision the workspace does not hold",
         true},
        {OpKind::resolve, "missing resolution", "Missing resolution for conflicted file\\(s\\): " PATHS, true},
        {OpKind::resolve, "resolution through a link", "Refusing to write a resolution through a symlink: " PATHS,
         true},
        {OpKind::resolve, "no copy of",
         "Failed to merge Home into the session while resolving: the update would replace files in the session that "
         "Tolvane has no copy of: " PATHS "\\. Nothing was changed — move them aside, or add them to the session, "
         "and try again\\.",
         true},
        {OpKind::resolve, "changed while writing",
         "Failed to merge Home into the session while resolving: " PATHS " changed in the session while the update "
         "was writing, so Tolvane put the update back and kept (that change|those changes)\\. Apply the resolution "
         "again to bring in the folder's changes\\.",
         true},
        {OpKind::resolve, "held open for writing",
         "Failed to merge Home into the session while resolving: a program has " PATHS " open for writing in the "
         "session, so Tolvane left (it as it is|them as they are) and put the update back\\. Close (it|them) there "
         "and apply the resolution again to bring in the folder's changes\\.",
         true},
        {OpKind::resolve, "conflict not shown",
         "Failed to merge Home into the session while resolving: the merge has a conflict Tolvane can't show you( in "
         PATHS ")? — (a file on one side stands where the other side has a folder|git couldn't work out where a "
         "renamed folder's contents belong)\\. Nothing was changed — rename .*, in the session or in your folder, "
         "and try again\\.",
         true},
        {OpKind::resolve, "renamed and deleted",
         "Failed to merge Home into the session while resolving: (you|the session) renamed .+; git can't bring the "
         "two together\\. Nothing was changed — .+ and Update again.*\\.",
         true},
        {OpKind::resolve, "ignored files in the session",
         "Couldn't update session " NAME ": the folder's files would replace files the session ignores: " PATHS
         "\\. Nothing was changed — move them or add them to the session first\\.",
         true},
        // The restore and the discard of a file (checkpoint/restore.h, checkpoint/discard.h).
        {OpKind::restore, "no copy of",
         "Couldn't restore: these files aren't in any checkpoint and the restore would replace them: " PATHS
         "\\. Nothing was changed — move them aside and try again\\.",
         true},
        {OpKind::restore, "changed while writing",
         "Couldn't restore: " PATHS " changed while the restore was writing, so Tolvane put back the files it had "
         "already restored and kept (that change|those changes)\\. Restore again to go back to that checkpoint\\.",
         true},
        // Every path it stopped on held open for writing by a program (an agent's tool appending
        // to its log).
        {OpKind::restore, "held open for writing",
         "Couldn't restore: a program has " PATHS " open for writing, so Tolvane put back the files it had already "
         "restored and left (it as it is|them as they are)\\. Close (it|them) there and restore again\\.",
         true},
        {OpKind::restore, "held open for writing, not all put back",
         "Couldn't restore: a program has " PATHS " open for writing, so Tolvane put back the files it had already "
         "restored and left (it as it is|them as they are)\\. Close (it|them) there and restore again\\. Tolvane "
         "couldn't put back " PATHS "; the version from before the restore is kept in checkpoint [0-9a-f]{8}\\.",
         false},
        // An entry the put-back could not bring back (a file saved since where its folder was)
        // is named, with the checkpoint that holds its version from before the restore.
        {OpKind::restore, "changed while writing, not all put back",
         "Couldn't restore: " PATHS " changed while the restore was writing, so Tolvane put back the files it had "
         "already restored and kept (that change|those changes)\\. Restore again to go back to that checkpoint\\. "
         "Tolvane couldn't put back " PATHS "; the version from before the restore is kept in checkpoint "
         "[0-9a-f]{8}\\.",
         false},
        {OpKind::restore, "empty baseline", "Can't restore to the empty baseline — it predates the first snapshot\\.",
         true},
        // A session whose agent's own git put its HEAD on another branch: the record made first
        // commits nothing (checkpoint/own_branch.h).
        {OpKind::restore, "outside its own history",
         "Couldn't restore: Tolvane couldn't save the current state first: " NAME " is working outside its own "
         "history \\([^)]*\\); Tolvane left it alone\\. Nothing was changed\\.",
         true},
        {OpKind::discard_file, "outside its own history",
         "Couldn't discard " PATHS ": Tolvane couldn't save the current state first: " NAME " is working outside its "
         "own history \\([^)]*\\); Tolvane left it alone\\. Nothing was changed\\.",
         true},
        {OpKind::discard_file, "not changed there", PATHS " is not a file this checkpoint changed", true},
        {OpKind::discard_file, "a link", "Can't discard " PATHS " — it is a symbolic link, not a file Tolvane snapshotted\\.",
         true},
        {OpKind::discard_file, "a link before the checkpoint",
         "Can't discard " PATHS " — before this checkpoint it was a symbolic link, which Tolvane doesn't put back\\.",
         true},
        {OpKind::discard_file, "kept moving",
         "Can't discard " PATHS " — it kept being moved or replaced while Tolvane looked at it\\. Nothing was changed — "
         "try again once it stays put\\.",
         true},
        {OpKind::discard_file, "a folder now",
         "Can't discard " PATHS " — it is a folder now, not a file Tolvane snapshotted\\. Nothing was changed\\.", true},
        {OpKind::discard_file, "a file where its folder was",
         "Can't discard " PATHS " — " PATHS " is a file now, not the folder that held it\\. Nothing was changed\\.",
         true},
        {OpKind::discard_file, "too large",
         "Can't discard " PATHS ": its current content is too large to keep a copy of \\(10 MB or more\\)\\. Nothing "
         "was changed\\.",
         true},
        {OpKind::discard_file, "invalid path", "Invalid file path: " PATHS, true},
        {OpKind::discard_file, "changed while recording",
         "Couldn't discard " PATHS ": it changed while Tolvane was saving the current state, so Tolvane left it as it "
         "is\\. Nothing was changed\\.",
         true},
        {OpKind::discard_file, "held open for writing",
         "Couldn't discard " PATHS ": a program has it open for writing, so Tolvane left it as it is\\. Nothing was "
         "changed — close it there and try again\\.",
         true},
        {OpKind::discard_file, "folder removed while out",
         "Couldn't discard " PATHS ": its folder was removed while Tolvane had the file out of its place, so Tolvane "
         "couldn't put it back\\. It is kept as it was in the last checkpoint\\.",
         false},
        // A file whose folder is gone is not written again: the folder is not made anew.
        {OpKind::discard_file, "folder gone", "Failed to write " PATHS ": open tmp: No such file or directory", true},
    };
    return all;
}

}  // namespace

std::string without_origin(const std::string& text) {
    std::string rest = text;
    while (rest.starts_with("[rs:")) {
        const std::size_t end = rest.find("] ");
        if (end == std::string::npos) break;
        rest = rest.substr(end + 2);
    }
    return rest;
}

std::optional<KnownText> known_failure(OpKind kind, const std::string& text, bool git_limited) {
    const std::string plain = without_origin(text);
    // A Save and a Save that closes the session share their refusals.
    const OpKind same = kind == OpKind::save_close ? OpKind::save : kind;
    for (const Pattern& pattern : patterns()) {
        if (pattern.kind != kind && pattern.kind != same) continue;
        if (std::regex_match(plain, std::regex(pattern.regex))) return KnownText{pattern.name, pattern.folder_untouched};
    }
    if (git_limited && plain.find("timed out") != std::string::npos) return KnownText{"git timed out", false};
    // A lock of the repository a live git holds (an agent's `git commit -a` whose hook runs): the
    // sweep leaves it and names it with its holder (tolvane_git/lock_owners.h), whatever step met it.
    static const std::regex held(".*[^ ]+\\.lock is held by [^ ]+ \\(pid [0-9]+\\), which is still running: Tolvane "
                                 "left it in place, try again once it has finished.*");
    if (std::regex_match(plain, held)) return KnownText{"lock held by a live git", false};
    // A branch a git outside the app (the agent's own `git commit`) kept moving under every walk of
    // a checkpoint: nothing recorded, nothing changed (checkpoint/commit.h).
    static const std::regex moved(".*The branch '[^']+' of .+ moved while Tolvane was recording its changes \\(another "
                                  "git committed onto it meanwhile\\)\\. Nothing was recorded and no file was "
                                  "changed .*");
    if (std::regex_match(plain, moved)) return KnownText{"branch moved by another git", false};
    // A session worktree whose agent put it on another branch: its checkpoint commits nothing
    // (checkpoint/own_branch.h).
    static const std::regex outside(NAME " is working outside its own history \\((it has uncommitted changes|its "
                                    "history has diverged from the session's own|Tolvane couldn't move it back)\\); "
                                    "Tolvane left it alone");
    if (std::regex_match(plain, outside)) return KnownText{"outside its own history", true};
    // The head read before a Pull's or a resolution's merge is a git child too; the answer for its
    // failure names no cause.
    static const std::regex head_unread("Failed to read the HEAD of " NAME " before (updating|resolving)");
    if (git_limited && (kind == OpKind::pull || kind == OpKind::resolve) && std::regex_match(plain, head_unread))
        return KnownText{"head unread in time", true};
    return std::nullopt;
}

}  // namespace model_trials
