#include "cache/seed_origin.hpp"

namespace tamber_worker::cache {

}  // namespace tamber_worker::cache
