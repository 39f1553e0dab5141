/*
 * Keeps the worker's client certificate from running out. renew_certificate_task sleeps until
 * renewal_wait says a renewal is due, loads the identity from disk and calls renew_certificate,
 * which posts a signing request, checks the reply and has store_renewal write it. A failure comes
 * back as a RenewalFailure whose two flags steer the task: wait and try again, or end the process.
 * The files in the identity directory are the only state carried from one cycle to the next, so a
 * stored renewal takes effect through the next load.
 */
#include "enrollment/renewal.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "enrollment/controller_url.hpp"
#include "core/runtime.hpp"
#include "enrollment/enroll_http.hpp"
#include "util/log.hpp"
#include "protocol/envelope.hpp"
#include "tls/pinned.hpp"
#include "tls/key_pair.hpp"
#include "tls/openssl.hpp"
#include "util/json_record.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::enrollment {

namespace {

// The controller's reply to "/renew".
struct RenewResponse {
    // Text as the controller sent it; renew_certificate checks it against the worker's key before
    // it is written to disk.
    std::string certificate;  // PEM
    std::string not_after;
};

}  // namespace

}  // namespace tamber_worker::enrollment

namespace tamber_worker::json {
// Has to be specialised in the json namespace and before renew_certificate, whose json::read_text
// call uses it; this is why the anonymous namespace is closed and opened again around it.
template <>
struct Codec<enrollment::RenewResponse> : RecordCodec<enrollment::RenewResponse> {
    using T = enrollment::RenewResponse;
    static constexpr std::string_view name = "struct RenewResponse";
    static constexpr auto fields = std::tuple{
        required("certificate", &T::certificate),
        required("not_after", &T::not_after),
    };
};
}  // namespace tamber_worker::json

namespace tamber_worker::enrollment {

namespace {

namespace asio = boost::asio;

const log::Target renewal_logger{"tamber_worker::renewal"};

using Failure = std::unexpected<RenewalFailure>;

// Without the flag a refusal is final, and the task ends the process on it. Callers pass true for
// transient only after asking is_transient.
Failure refused(core::WorkerError error, bool transient = false) { return Failure(RenewalFailure{std::move(error), transient, false}); }
// Marks a failure after the controller has already issued the certificate; it is never transient,
// so the task does not ask for another one.
Failure not_persisted(core::WorkerError error) { return Failure(RenewalFailure{std::move(error), false, true}); }

// Whether asking again later may succeed: the controller was not reached, the
// connection broke (a TLS stream cut short by a restarting controller included),
// it did not answer in time, or it failed on its own side. An oversized reply
// is as unusable as an unreadable one and is not retried.
bool is_transient(const core::WorkerError& error) {
    if (error.kind == core::WorkerError::Kind::Io) {
        // Relies on too_large in enroll_http.cpp using this constant as its whole text.
        return error.text != kResponseTooLarge;
    }
    if (error.kind == core::WorkerError::Kind::Tls) {
        return true;
    }
    // A 503 is worth another try, while a 403 is the controller's answer and final.
    return error.kind == core::WorkerError::Kind::EnrollHttp && error.status >= 500 && error.status <= 599;
}

// Reads the half-open range [from, to) as a decimal number. The caller must have checked that the
// text reaches to; ranges here are at most four digits, so the value cannot overflow.
std::optional<std::uint32_t> digits(std::string_view text, std::size_t from, std::size_t to) {
    std::uint32_t value = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    return value;
}

// The notAfter of the first certificate of a PEM text, in the expiry form.
std::optional<std::string> certificate_expiry_text(std::string_view certificate_pem) {
    const auto certificates = tls::pem_certificates(certificate_pem);
    if (certificates.empty()) {
        return std::nullopt;
    }
    const tls::X509Ptr certificate = tls::parse_certificate(certificates.front());
    std::tm time{};
    // The null test comes first, so a certificate that did not parse never reaches
    // X509_get0_notAfter.
    if (!certificate || ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &time) != 1) {
        (void)tls::openssl_error_text();
        return std::nullopt;
    }
    // tm counts years from 1900 and months from 0, so tm_year 130 with tm_mon 0 gives "2030-01".
    // The result has the 20-character form that parse_cert_expiry reads.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
                       time.tm_hour, time.tm_min, time.tm_sec);
}

// The expiry to store for a renewed certificate.
std::expected<std::string, core::WorkerError> stored_expiry(const RenewResponse& reply) {
    // The controller's text is kept as it came, milliseconds included, once it is known to be
    // readable.
    if (parse_cert_expiry(reply.not_after)) {
        return reply.not_after;
    }
    // Storing an unreadable expiry would make every later cycle renew at once.
    auto own = certificate_expiry_text(reply.certificate);
    // With neither expiry readable the renewal is refused, and nothing has been written yet.
    if (!own) {
        return std::unexpected(core::WorkerError::identity_store("renew response: the certificate's expiry cannot be read"));
    }
    renewal_logger.warn("renewed certificate carries an unreadable expiry; storing the certificate's own",
                {{"not_after", reply.not_after}, {"certificate_not_after", *own}, {"expected", kCertExpiryForm}});
    return std::move(*own);
}

// Seconds since the epoch at which the identity's certificate expires: the
// record's expiry, else the certificate's own.
std::optional<std::int64_t> identity_expiry(const node::WorkerIdentity& identity) {
    // The task uses this to decide how long retrying makes sense, so an unreadable record alone
    // does not cut the retries short.
    if (auto expiry = parse_cert_expiry(identity.meta.not_after)) {
        return expiry;
    }
    if (auto own = certificate_expiry_text(identity.cert_pem)) {
        return parse_cert_expiry(*own);
    }
    return std::nullopt;
}

// Replaces the certificate first and the expiry second. If the second step fails, cert.pem already
// holds the new certificate while identity.json keeps the old expiry; the error returned makes the
// caller report a persisting failure.
std::expected<void, core::WorkerError> store_renewal(const std::filesystem::path& dir, const RenewResponse& reply,
                                               const std::string& not_after) {
    if (auto written = node::write_private_file(dir / "cert.pem", reply.certificate); !written) {
        return written;
    }
    // Loaded again from disk so that just not_after changes and the other fields are written back
    // as they are stored now.
    auto identity = node::load_identity(dir);
    if (!identity) {
        return std::unexpected(std::move(identity.error()));
    }
    identity->meta.not_after = not_after;
    return node::write_private_file(dir / "identity.json", node::identity_meta_text(identity->meta));
}

}  // namespace

std::optional<std::int64_t> parse_cert_expiry(std::string_view text) {
    // The length is settled first because everything below reads fixed positions: 20 characters
    // without milliseconds, 24 with them.
    if (text.size() != 20 && text.size() != 24) {
        return std::nullopt;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text.back() != 'Z') {
        return std::nullopt;
    }
    // The closing Z was checked through back() above, so this leaves the dot at 19 and the three
    // digits from 20 to 22.
    if (text.size() == 24 && (text[19] != '.' || !digits(text, 20, 23))) {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 7);
    const auto day = digits(text, 8, 10);
    const auto hour = digits(text, 11, 13);
    const auto minute = digits(text, 14, 16);
    const auto second = digits(text, 17, 19);
    if (!year || !month || !day || !hour || !minute || !second) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // ok() knows the calendar: 2023-02-29, month 13 and day 0 are refused. A leap second written
    // as 60 is refused too.
    if (!date.ok() || *hour >= 24 || *minute >= 60 || *second >= 60) {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    // Widened before multiplying, so the seconds are computed in 64 bits. "1970-01-02T00:01:05Z"
    // gives 1 * 86400 + 0 + 60 + 5 = 86465.
    return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::chrono::seconds renewal_wait(std::int64_t expiry, std::int64_t now) {
    // An expiry in the past counts as no time left, not as a negative wait.
    const std::int64_t remaining = std::max<std::int64_t>(expiry - now, 0);
    // 100 s left give 200 / 3 = 66 s. With 1 s or 0 s left the division gives 0 and the floor of 1
    // s applies, so the task's loop pauses before every renewal.
    return std::chrono::seconds(std::max<std::int64_t>(1, 2 * remaining / 3));
}

asio::awaitable<std::expected<std::string, RenewalFailure>> renew_certificate(std::filesystem::path dir,
                                                                              node::WorkerIdentity identity) {
    // Address, TLS configuration and signing request are prepared before any network traffic; a
    // failure in one of them is local and final.
    auto address = controller_host_port(identity.meta.controller_url);
    if (!address) {
        co_return refused(std::move(address.error()));
    }
    auto config = tls::identity_client_config(identity);
    if (!config) {
        co_return refused(std::move(config.error()));
    }
    auto csr = tls::csr_for_key_pem(identity.key_pem);
    if (!csr) {
        co_return refused(std::move(csr.error()));
    }
    json::Value body = json::Value::object();
    body["csr"] = *csr;

    auto posting = post_enrollment_json(*config, address->host, address->port, "/renew", json::dump(body));
    auto response = co_await std::move(posting);
    if (!response) {
        // Worked out before the error is moved into the failure on the next line.
        const bool transient = is_transient(response.error());
        co_return refused(std::move(response.error()), transient);
    }
    // 200 is the one accepted status; even 201 or a redirect is a refusal. The reply's body goes
    // into the error.
    if (response->status != 200) {
        core::WorkerError error = core::WorkerError::enroll_http(response->status, std::move(response->body));
        const bool transient = is_transient(error);
        co_return refused(std::move(error), transient);
    }
    auto reply = json::read_text<RenewResponse>(response->body);
    if (!reply) {
        co_return refused(core::WorkerError::identity_store(fmt::format("renew response: {}", reply.error().text())));
    }
    // Checked before store_renewal, so a certificate for another key never replaces the one on
    // disk.
    if (auto fits = check_certificate_for_key(reply->certificate, identity.key_pem); !fits) {
        co_return refused(core::WorkerError::identity_store(fmt::format("renew response: {}", fits.error())));
    }
    auto not_after = stored_expiry(*reply);
    if (!not_after) {
        co_return refused(std::move(not_after.error()));
    }
    // From here on a failure means that the controller has issued a certificate which was not
    // fully stored, hence the other kind of failure.
    if (auto stored = store_renewal(dir, *reply, *not_after); !stored) {
        co_return not_persisted(std::move(stored.error()));
    }
    co_return std::move(*not_after);
}

asio::awaitable<void> renew_certificate_task(std::filesystem::path dir, RenewalOptions options) {
    const auto now_ms = [&] { return options.now_ms ? options.now_ms() : protocol::unix_now_ms(); };
    // A supplied exit function may return, so each call below is followed by co_return to stop the
    // task as well.
    const auto end_process = [&] {
        if (options.exit) {
            options.exit(1);
        } else {
            core::end_process(1);
        }
    };

    for (;;) {
        auto identity = node::load_identity(dir);
        if (!identity) {
            renewal_logger.error("renewal watchdog: cannot load identity", {{"error", identity.error().display()}});
            end_process();
            co_return;
        }
        // Milliseconds are cut to whole seconds, the unit of parse_cert_expiry and renewal_wait.
        const std::int64_t now = now_ms() / 1000;
        auto expiry = parse_cert_expiry(identity->meta.not_after);
        if (!expiry) {
            renewal_logger.warn("invalid certificate expiry from controller; renewing immediately",
                        {{"not_after", identity->meta.not_after}, {"expected", kCertExpiryForm}});
            // Leaves zero seconds, which renewal_wait turns into a wait of 1 s.
            expiry = now;
        }
        // A certificate with 30 days left is renewed after 20 days, which leaves the last 10 for
        // retries.
        co_await options.sleep(renewal_wait(*expiry, now));

        // Set anew in each cycle, so a troubled renewal does not lengthen the waits of the next
        // one.
        std::chrono::milliseconds retry = options.retry_first;
        for (;;) {
            // Loaded again before every attempt, because the sleep may have lasted days and the
            // files may have been replaced meanwhile.
            auto current = node::load_identity(dir);
            if (!current) {
                renewal_logger.error("renewal watchdog: cannot reload identity", {{"error", current.error().display()}});
                end_process();
                co_return;
            }
            auto renewed = co_await renew_certificate(dir, *current);
            if (renewed) {
                renewal_logger.info("client cert renewed", {{"not_after", *renewed}});
                // Back to the outer loop, which reads the new expiry from disk and plans the next
                // sleep from it.
                break;
            }
            const RenewalFailure& failure = renewed.error();
            if (failure.persisting) {
                renewal_logger.error("failed to persist renewed cert", {{"error", failure.error.display()}});
                end_process();
                co_return;
            }
            // Only while the current certificate is valid: once it has expired the
            // controller will not accept it, and a restart is the way on.
            const auto current_expiry = identity_expiry(*current);
            // Without a readable expiry the time left counts as 0, so even a transient failure
            // ends the process.
            const std::int64_t left_ms = current_expiry ? *current_expiry * 1000 - now_ms() : 0;
            if (!failure.transient || left_ms <= 0) {
                renewal_logger.error("cert renewal refused \u2014 exiting, re-enroll required",
                             {{"error", failure.error.display()}});
                end_process();
                co_return;
            }
            // With 3 s of validity left and a retry wait of 5 s, the task sleeps 3 s and makes one
            // more attempt; if that fails too, no time is left and the branch above ends the
            // process.
            const auto wait = std::min(retry, std::chrono::milliseconds(left_ms));
            renewal_logger.warn("cert renewal failed; retrying before the certificate expires",
                        {{"error", failure.error.display()}, {"retry_in_ms", wait.count()}});
            co_await options.sleep(wait);
            // With the default options the waits run 5, 10, 20, 40, 80 and 160 s, then stay at 300
            // s.
            retry = std::min(retry * 2, options.retry_limit);
        }
    }
}

}  // namespace tamber_worker::enrollment
