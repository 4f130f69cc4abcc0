// monitor_bench's last section: the device away under a running monitor.
#pragma once

// Prints the section; true when its targets are met.
bool PrintAwaySection();
