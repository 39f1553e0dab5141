#include "gateway/http_message.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/ascii.hpp"

namespace tamber_worker::gateway {

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (util::equal_ignoring_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

boost::asio::awaitable<void> wait_until_cancelled() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::hours(24));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> RequestBodyReader::client_gone() {
    auto waiting = wait_until_cancelled();
    co_await std::move(waiting);
}

boost::asio::awaitable<std::expected<std::optional<FileRegion>, std::string>> ResponseBody::next_region() {
    co_return std::unexpected("this body has no file regions");
}

std::string_view HttpRequest::path() const {
    const std::string_view whole = target;
    return whole.substr(0, whole.find('?'));
}

}  // namespace tamber_worker::gateway
