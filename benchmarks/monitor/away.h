// monitor_bench's last section: the device away under a running monitor.
#pragma once

// Prints the section, CPU judged against one step of its clock (cpuStepMs);
// true when its targets are met.
bool PrintAwaySection(double cpuStepMs);
