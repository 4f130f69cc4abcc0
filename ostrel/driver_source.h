// Copying a kernel driver's file into the system's driver folder from a
// source that nobody but the system and administrators can change.
#pragma once

#include <string>

// Copies `source` to `target`, overwriting it. The source must lie on a local
// fixed drive. Its path is walked as given, from the drive's root down, each
// folder opened without following a link and held open, without delete
// sharing, until the copy has ended; a junction, symbolic link or mount point
// anywhere on it is refused. The copy is read from one open of the file that
// lets nobody write, rename or delete it until the copy is done. The file and
// every folder above it must be owned by SYSTEM, Administrators or
// TrustedInstaller, and nobody else may change them: write, delete or rename
// the file, take over the permissions of either, add files or subfolders to a
// folder (but for the drive's root) or delete its children. The calling user
// counts like any other account, but under Wine, which gives every file to
// him. Anything else is refused before anything is written.
// Raises utils::SystemError.
void CopyDriverFile(const std::wstring& source, const std::wstring& target);
