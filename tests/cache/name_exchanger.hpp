// The names of two folders exchanged (renameat2 RENAME_EXCHANGE) again and
// again on a thread of its own while a reader runs: every lookup of either
// name finds one of the two folders, never none, and which one changes at
// any moment.
#pragma once

#include "support/exchanged_folders.hpp"

namespace tamber_worker::testing {

using NameExchanger = test_support::ExchangedFolders;

}  // namespace tamber_worker::testing
