/*
 * Finds headers, cuts the query off a request target, and supplies defaults for a body's optional
 * calls.
 */
#include "gateway/http_message.hpp"

#include "util/ascii.hpp"

namespace tamber_worker::gateway {

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The view points into `headers` and lasts only while that entry does.
        if (util::equal_ignoring_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

void RequestBodyReader::watch_client(std::function<void()> /*gone*/) {}

boost::asio::awaitable<std::expected<std::optional<FileRegion>, std::string>> ResponseBody::next_region() {
    co_return std::unexpected("this body has no file regions");
}

// A body whose has_pieces() is true must override this: the error makes write_response end the
// connection.
boost::asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> ResponseBody::next_pieces() {
    co_return std::unexpected("this body has no pieces");
}

std::string_view HttpRequest::path() const {
    const std::string_view whole = target;
    // Without a '?', find gives npos and substr keeps everything; "/a?b=1" gives "/a".
    return whole.substr(0, whole.find('?'));
}

}  // namespace tamber_worker::gateway
