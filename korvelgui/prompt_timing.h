// The prompt's timing, for the console and for programs that drive it from
// outside: no Win32 or framework header needed.
#pragma once

namespace prompt_timing {

// For this long after the prompt handles its own "shown" message, OK, Enter,
// Space, Esc and the close box do nothing: keys meant for another window are
// no answer.
constexpr unsigned long kArmingMs = 1000;
// The countdown's first tick is handled only after that message, since
// posted messages come before timers: a countdown below its start shows
// that the arming clock runs.
constexpr unsigned int kCountdownSeconds = 180;

}  // namespace prompt_timing
