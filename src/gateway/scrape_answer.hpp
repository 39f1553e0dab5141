// An engine's answer to a metrics scrape, taken whole before it is written
// to the scraper: the scrape's let-in place then goes back at once, so a
// scraper that reads slowly, or not at all, holds no place while it does.
// Such answers are bounded in size each, in the memory they hold together,
// and in the time their client has to take them.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

// The process-wide memory scrape answers in hand may hold. It is many times
// what the scrape token's places hold in ordinary answers of a few hundred
// KiB; an answer that finds it taken goes out as it comes and keeps its
// place while it is written, as any relayed answer does.
inline constexpr std::uint64_t kScrapeAnswersHeld = 64ull * 1024 * 1024;
// The time a scraper has to take its answer, once the answer is in hand:
// far more than a scrape of the largest answer takes, while its memory
// cannot stay taken for long.
inline constexpr std::chrono::seconds kScrapeAnswerTime{30};

// `response`: the engine's answer to a scrape, its body (if any) not read
// yet. The answer taken whole (see HttpResponse::whole_at_hand), or as much
// of it as the memory allowed with the rest to come; either way to be
// written within `written_within`. An answer over kScrapeAnswerCap is 502
// (a rest that goes over it ends its connection), and so is one the engine
// breaks off.
[[nodiscard]] boost::asio::awaitable<HttpResponse> take_scrape_answer(
    HttpResponse response, std::chrono::steady_clock::duration written_within);

// The memory scrape answers hold now.
[[nodiscard]] std::uint64_t scrape_answers_held();

}  // namespace tamber_worker::gateway
