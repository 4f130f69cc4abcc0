#pragma once

#include "zanteth.h"

// The library's one monitor, built at load with the device name "korvel".
// Null when its construction failed; the load then fails (see DllMain).
Zanteth* Monitor();
