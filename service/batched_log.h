// A log sink for the access log that writes the lines of one loop turn together: each
// loop thread buffers its lines, and the first line of a turn posts a handler on that loop
// which writes all of them with one write(2) once the handlers of the turn have run. Lines
// stay whole and, within a loop, in order. A thread that runs no loop writes each line at
// once. A loop thread writes what it still holds when it ends, and FlushBatchedLines writes
// what every loop holds, for a process that leaves without ending its loops.
#pragma once

#include "service/layers.h"

namespace service {

// Lines to standard output, batched per loop turn.
LogSink BatchedStdoutSink();

// Writes every loop's buffered lines now. Thread-safe.
void FlushBatchedLines();

}  // namespace service
