// Everything the monitor tests share, one idea a file: the request log, the
// waits for quiet, the recording callback and the fixture.
#pragma once

#include "gate_quiet.h"
#include "gate_requests.h"
#include "monitor_fixture.h"
#include "recorder.h"
