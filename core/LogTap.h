// A second receiver of every log message, beside the sink (or standard
// error): the web console's backlog. Called under the log's lock, so the
// tap must not log; null removes it.
#pragma once

#include "Log.h"

namespace itarnvale {

void SetLogTap(LogSink tap);

}  // namespace itarnvale
