// Publishing a filled staging folder as an install folder: the previous install is kept aside
// until the new one is in place, so a failed install never leaves half a program where the
// working one was; and the repair of what an install killed part-way left beside its folder.
//
// Where the file system exchanges two names in one step (renameat2 RENAME_EXCHANGE), the staging
// folder and the install folder swap places, so the install folder's name always holds a whole
// install, the old or the new. Where it cannot (exFAT or vfat through FUSE, say), the previous
// install is renamed aside and the new one into its place, and the name is missing between the two
// renames: a kill there leaves the previous install whole under ".<name>.old.<pid>", which the
// repair puts back.
//
// An install holds (platform::HeldFolder: an exclusive flock on the open folder) its staging
// folder from its making to the publish's end, and the previous install from before it is moved
// aside until it is removed, so a repair, in this process or another, leaves a live install's
// folders alone and takes only what a killed one left.
//
// Thread-safety: blocking file-system work; one publish per install folder at a time is the
// caller's to ensure (the install registry, the shipped runtimes' unpack locks). A repair may run
// beside any publish.
#pragma once

#include <filesystem>
#include <system_error>

#include "ground/result.h"
#include "lib/hook.h"

namespace runtime {

// ".<install folder's name, or tool>.old.<pid>" beside `install_dir`.
std::filesystem::path backup_dir_for(const std::filesystem::path& install_dir);

// Replaces `install_dir` by `staging`. Steps: the repair of `install_dir` (below); a leftover
// backup of this process is removed; with no install folder the staging folder is renamed into
// place; else the install folder is held, then exchanged with the staging folder, whose name then
// holds the previous install and is removed; where the file system cannot exchange, the install
// folder is renamed to the backup, then the staging folder into place, then the backup removed.
// Errors: "invalid runtime dir" (no parent; nothing touched), "publish runtime: <why>" (staging
// removed; a previous install is in place or moved back), "stage old runtime: <why>" (staging
// removed; previous install untouched), "stage old runtime: <install folder> is held by another
// install" (the same).
tolvane::Status publish_dir(const std::filesystem::path& staging, const std::filesystem::path& install_dir);

// The repair of one install folder: of its siblings ".<name>.old.<pid>" and ".<name>.tmp.<pid>"
// (folders, never links), those no live install holds are what killed installs left. When the
// install folder's name is missing, a held-by-none ".old" (a whole previous install, set aside by
// a publish killed between its renames) is renamed back into place ("[runtime] put <install
// folder> back from <sibling>, left by an interrupted install"). So is one beside which the same
// process left its ".tmp" while the install folder's name holds something: an install that fills the
// folder in place (uv) keeps that ".tmp" until it is done, so the name then holds a half-made
// install, which is first renamed over the ".tmp" (a failure is a warning: "[runtime] could not put
// <install folder> back from <sibling>: <why>", and nothing is removed). Every other one is removed
// ("[runtime] removed <sibling>, left by an interrupted install"; a failure is a warning: "[runtime]
// could not remove <sibling>, left by an interrupted install: <why>").
void put_back_interrupted_install(const std::filesystem::path& install_dir);

// The repair at start-up: every install folder named by such siblings in the tools folder and in
// each agent folder (machine::tools_dir, machine/agents/*). Logs as above; nothing when the
// machine folder cannot be had.
void put_back_interrupted_installs();

// The one-step exchange of the staging folder with the install folder. Default:
// platform::exchange_paths. Tests stop the process here.
extern tolvane::Hook<std::error_code(const std::filesystem::path& staging, const std::filesystem::path& install_dir)>
    publish_swap;
// Each rename of a publish (the staging folder into place, the previous install aside and back).
// Default: std::filesystem::rename. Tests stop the process here.
extern tolvane::Hook<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
    publish_rename;

// Removes the download quarantine mark where the system has one. Linux has none: it does nothing
// and starts no program.
void strip_quarantine(const std::filesystem::path& folder);

}  // namespace runtime
