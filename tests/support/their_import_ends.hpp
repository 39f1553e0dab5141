// How another local user's import of a folder that claims a public model
// ends before the operator imports the real model: the cases a test of what
// such an import leaves behind runs through, at every level it is tested.
#pragma once

#include <string_view>

namespace tamber_worker::test_support {

enum class TheirImportEnd { Failed, Cancelled, Completed };

struct TheirImportCase {
    std::string_view what;
    TheirImportEnd end;
};

// Their import fails (they cut their own weights short while they are
// copied), is cancelled, or completes.
inline constexpr TheirImportCase kTheirImportEnds[] = {
    {"their import failed", TheirImportEnd::Failed},
    {"their import cancelled", TheirImportEnd::Cancelled},
    {"their import completed", TheirImportEnd::Completed},
};

}  // namespace tamber_worker::test_support
