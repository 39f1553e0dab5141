// What a copy of model files reports as it goes, and what it holds while it
// works for a stage operation.
#pragma once

#include <memory>

namespace tamber_worker::cache {

// The kinds of byte updates a transfer or copy reports.
enum class ProgressUpdate {
    Baseline,   // bytes already on disk before this attempt
    Received,   // bytes just received from a source
    Discarded,  // bytes received but thrown away
    Restart,    // the file starts again from nothing
};

// Held by a transfer or copy while it works for a stage operation; releasing it lets
// a cancelling command know the transfer has let go.
struct TransferLease {
    std::shared_ptr<void> hold;
};

}  // namespace tamber_worker::cache
