// Copying a kernel driver's file into the system's driver folder from a
// source that nobody but the system, administrators and the caller can change.
#pragma once

#include <string>

// Copies `source` to `target`, overwriting it. The copy is read from one open
// of the source that lets nobody write, rename or delete it until the copy is
// done. The file and every folder above it must be owned by SYSTEM,
// Administrators, TrustedInstaller or the calling user, and nobody else may
// change them: write, delete or rename the file, take over the permissions of
// either, add files or subfolders to a folder (but for the drive's root) or
// delete its children. Anything else is refused before anything is written.
// Raises utils::SystemError.
void CopyDriverFile(const std::wstring& source, const std::wstring& target);
