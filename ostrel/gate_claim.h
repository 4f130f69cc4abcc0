// The machine-wide claim of the one monitoring process.
#pragma once

#include <string>

#include "unique_any.h"

// Claims the gate for this process under `baseName` (or, when someone else
// made that name, under the next of a few names after it) and returns the
// claim, which lasts as long as the handle. Only a claim owned by SYSTEM or
// Administrators counts as another monitor's: then this raises
// utils::SystemError with ERROR_BUSY. When every name was made by someone
// else, the gate is not claimed and the handle is empty.
handles::UniqueKernelHandle ClaimGateName(const std::wstring& baseName);
