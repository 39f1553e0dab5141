// Precompiled header: the standard library and the third-party headers that
// nearly every translation unit includes.
#pragma once

// Clang forgets, for the standard library read from a precompiled header, that
// it is a system header: instantiating std::stable_sort then warns that
// libstdc++'s own helper get_temporary_buffer is deprecated in C++23. This
// restores for the standard headers what a unit without the header gets.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
