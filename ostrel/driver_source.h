// Copying a kernel driver's file into the system's driver folder from a
// source that nobody but the system and administrators can change.
#pragma once

#include <string>

// Copies `source` to `target`, overwriting it. The copy is read from one open
// of the source that lets nobody write, rename or delete it until the copy is
// done. A source that Everyone, Authenticated Users, Users or Interactive
// could change or swap (through the file, or through a folder above it) is
// refused before anything is written. Raises utils::SystemError.
void CopyDriverFile(const std::wstring& source, const std::wstring& target);
