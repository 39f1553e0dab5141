/*
 * Carries out both enrollment flows, from key generation to the stored identity. Each flow makes a
 * key pair, posts its CSR over a pinned connection, checks the reply's CA pin and then the
 * certificate against the key, and calls persist_identity last, so an earlier failure writes
 * nothing. The token flow finishes after one exchange. The discovery flow may be answered at once
 * or with a pending request, which it then polls with growing waits; both of its success paths end
 * in accept_discovery_identity. No state outlives a call: key, TLS configuration and claim secret
 * live in the coroutine frame.
 */
#include "enrollment/enroll_flow.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "enrollment/controller_url.hpp"
#include "enrollment/enroll.hpp"
#include "enrollment/enroll_http.hpp"
#include "node/host_facts.hpp"
#include "node/identity.hpp"
#include "util/log.hpp"
#include "tls/pinned.hpp"
#include "tls/key_pair.hpp"
#include "tls/openssl.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::enrollment {

namespace asio = boost::asio;

namespace {

const log::Target enroll_flow_logger{"tamber_worker::enroll_flow"};

using Outcome = std::expected<void, core::WorkerError>;

// Compared with the start of the parse error's message in the claim loop. It must match the text
// the ClaimStatusResponse reader produces, or an unknown status is reported as a generic
// unreadable claim response.
constexpr std::string_view kUnknownClaimStatus = "unknown enrollment claim status: ";

// The reply to a token enrollment: a readable `EnrollResponse` whose pin and
// CA are the token's.
std::expected<protocol::EnrollResponse, core::WorkerError> check_token_reply(std::string_view body, std::string_view pin) {
    // Follows the same steps as check_ca_pin, but its pin errors name the enrollment pin, so a
    // reader can tell which flow failed.
    auto reply = json::read_text<protocol::EnrollResponse>(body);
    if (!reply) {
        return std::unexpected(
            core::WorkerError::identity_store(fmt::format("enroll response: {} \u2014 body={}", util::printable_excerpt(reply.error().text()), util::printable_excerpt(body))));
    }
    if (reply->spki_pin != pin) {
        return std::unexpected(
            core::WorkerError::pin_verification("controller returned a different CA than the enrollment pin"));
    }
    // The pin is computed from the first certificate in the returned CA text, so a reply that
    // merely repeats the expected pin beside another CA is refused.
    if (tls::pem_first_certificate_pin(reply->ca) != pin) {
        return std::unexpected(core::WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin"));
    }
    return std::move(*reply);
}

// A certificate that is not for the key we are about to store would leave an
// identity that no session can use, behind a reported success.
Outcome check_issued_certificate(const protocol::EnrollResponse& reply, std::string_view private_key_pem) {
    // Runs after the CA pin check and before the write in both flows. The cause is wrapped as an
    // IdentityStore error.
    if (auto fits = check_certificate_for_key(reply.certificate, private_key_pem); !fits) {
        return std::unexpected(core::WorkerError::identity_store(fmt::format("enroll response: {}", fits.error())));
    }
    return {};
}

// Shared by an immediate discovery reply and a successful claim. The stored controller URL is
// built from the announced host and mTLS port, not from anything in the reply.
Outcome accept_discovery_identity(std::string_view body, const protocol::Announce& controller,
                                  std::string_view private_key_pem) {
    auto reply = check_ca_pin(body, controller.spki_pin);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (auto checked = check_issued_certificate(*reply, private_key_pem); !checked) {
        return checked;
    }
    return persist_identity(controller.host, controller.mtls_port, private_key_pem, *reply);
}

// A first discovery reply that is neither an identity nor a pending request.
core::WorkerError discovery_refusal(std::uint16_t status, std::string body) {
    // Only a body shaped like {"error":{"code":"discovery_ip_blocked"}} becomes a tokenless
    // refusal. Each level's type is tested before it is read, so text that is not JSON, or a code
    // that is not a string, falls through to the plain HTTP error with the status and whole body.
    if (auto value = json::parse(body); value && value->is_object()) {
        const auto error = value->find("error");
        if (error != value->end() && error->is_object()) {
            const auto code = error->find("code");
            if (code != error->end() && code->is_string() && code->get_ref<const std::string&>() == "discovery_ip_blocked") {
                return core::WorkerError::tokenless_refused("this source IP was rejected by the controller");
            }
        }
    }
    return core::WorkerError::enroll_http(status, std::move(body));
}

// Takes an unsigned byte on purpose: as a signed char, the UTF-8 byte 0xC3 would be -61, fall
// below 0x20 and be refused as a control character.
bool is_control_character(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

// The timer lives in this coroutine's frame until the wait ends. With use_awaitable a cancelled
// wait throws, so cancellation leaves a polling loop as an exception, not as an error value.
asio::awaitable<void> sleep_on_timer(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

std::expected<void, core::WorkerError> persist_identity(std::string_view host, std::uint16_t port,
                                                  std::string_view private_key_pem,
                                                  const protocol::EnrollResponse& reply) {
    // Nothing is verified here: callers must already have matched the reply's CA to the pin and
    // its certificate to this key. The write's result is the result of the whole enrollment.
    node::IdentityFiles files{
        .key_pem = std::string(private_key_pem),
        .cert_pem = reply.certificate,
        .ca_pem = reply.ca,
        .meta =
            node::IdentityMeta{
                .worker_id = reply.worker_id,
                .org_id = reply.org_id,
                .role = reply.role,
                .not_after = reply.not_after,
                .spki_pin = reply.spki_pin,
                .controller_url = controller_ws_url(host, port),
            },
    };
    return node::write_identity_files(node::identity_dir(), files);
}

std::expected<void, std::string> check_certificate_for_key(std::string_view certificate_pem,
                                                           std::string_view private_key_pem) {
    const auto certificates = tls::pem_certificates(certificate_pem);
    // Must come before front(), which is undefined on an empty list.
    if (certificates.empty()) {
        return std::unexpected("returned certificate holds no certificate block");
    }
    const tls::X509Ptr certificate = tls::parse_certificate(certificates.front());
    if (!certificate) {
        return std::unexpected("returned certificate does not parse");
    }
    const auto key_der = tls::pem_private_key(private_key_pem);
    if (!key_der) {
        return std::unexpected("the worker's key is not PKCS#8");
    }
    // d2i_AutoPrivateKey advances the pointer it is given, so it gets a separate cursor and
    // key_der's own pointer stays put. The null first argument makes it allocate a new key, which
    // the smart pointer then owns.
    const unsigned char* cursor = key_der->data();
    const tls::EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_der->size())));
    if (!key) {
        (void)tls::openssl_error_text();
        return std::unexpected("the worker's key does not parse");
    }
    // EVP_PKEY_eq returns 1 only for equal keys, 0 for different ones and negative values for keys
    // it cannot compare, so anything but 1 is a failure. The public key from X509_get0_pubkey is
    // borrowed from the certificate and must not be freed.
    if (EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()) != 1) {
        (void)tls::openssl_error_text();
        return std::unexpected("returned certificate is not for the worker's key");
    }
    return {};
}

// The arguments are taken by value so that they stay alive in the coroutine frame across the
// network wait. Every local step that can fail, the token first, runs before the request is sent.
asio::awaitable<std::expected<void, core::WorkerError>> enroll_with_token(std::string controller_address,
                                                                    std::string token_text) {
    auto token = parse_enroll_token(token_text);
    if (!token) {
        co_return std::unexpected(std::move(token.error()));
    }
    auto address = controller_host_port(controller_address);
    if (!address) {
        co_return std::unexpected(std::move(address.error()));
    }
    auto installation_id = node::read_machine_id();
    if (!installation_id) {
        co_return std::unexpected(std::move(installation_id.error()));
    }
    // Only the CSR made with this key is sent; the private half stays in the frame until
    // persist_identity stores it.
    auto key = tls::generate_key_pair();
    if (!key) {
        co_return std::unexpected(std::move(key.error()));
    }
    auto config = tls::pinned_client_config(token->ca_pin);
    if (!config) {
        co_return std::unexpected(std::move(config.error()));
    }

    // The controller gets the token text as it was given, prefix and pin included, not just the
    // secret half.
    json::Value body = json::Value::object();
    body["csr"] = key->csr_pem;
    body["token"] = token_text;
    body["installation_id"] = *installation_id;

    // An Asio awaitable starts lazily: the request runs when the next line awaits it.
    auto posting = post_enrollment_json(*config, address->host, address->port, "/enroll", json::dump(body));
    auto response = co_await std::move(posting);
    if (!response) {
        co_return std::unexpected(std::move(response.error()));
    }
    // A 202 is an error here, because this flow has no pending state to wait in.
    if (response->status != 200 && response->status != 201) {
        co_return std::unexpected(core::WorkerError::enroll_http(response->status, std::move(response->body)));
    }
    auto reply = check_token_reply(response->body, token->ca_pin);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    if (auto checked = check_issued_certificate(*reply, key->private_key_pem); !checked) {
        co_return checked;
    }
    co_return persist_identity(address->host, address->port, key->private_key_pem, *reply);
}

// Dots are unreserved, so encoding would leave "." and ".." as they are, and a path such as
// /enroll/requests/../claim resolves to /enroll/claim. Hence these ids are refused rather than
// escaped.
std::expected<std::string, std::string> claim_path(std::string_view request_id) {
    if (request_id.empty() || request_id == "." || request_id == "..") {
        return std::unexpected("request_id cannot name a claim path");
    }
    if (std::any_of(request_id.begin(), request_id.end(),
                    [](char byte) { return is_control_character(static_cast<unsigned char>(byte)); })) {
        return std::unexpected("request_id holds control characters");
    }
    // Escaping the slash keeps the id in one segment: "a/b c" becomes "a%2Fb%20c".
    return fmt::format("/enroll/requests/{}/claim", boost::urls::encode(request_id, boost::urls::unreserved_chars));
}

asio::awaitable<std::expected<void, core::WorkerError>> enroll_via_discovery(EnrollmentMetadata metadata,
                                                                       protocol::Announce controller,
                                                                       std::string cluster, ClaimPolling polling) {
    // Ends before a key is made or the controller contacted; the 403 is produced locally, in the
    // form an HTTP refusal would have.
    if (controller.enrollment_mode == protocol::EnrollmentMode::Disabled) {
        co_return std::unexpected(core::WorkerError::enroll_http(403, "controller discovery enrollment is disabled"));
    }
    auto installation_id = node::read_machine_id();
    if (!installation_id) {
        co_return std::unexpected(std::move(installation_id.error()));
    }
    // This key is the one persisted at the end, however long the approval takes.
    auto key = tls::generate_key_pair();
    if (!key) {
        co_return std::unexpected(std::move(key.error()));
    }
    // The same configuration serves the first request and every claim, so the whole exchange stays
    // bound to the announced pin.
    auto config = tls::pinned_client_config(controller.spki_pin);
    if (!config) {
        co_return std::unexpected(std::move(config.error()));
    }

    json::Value body = json::Value::object();
    body["csr"] = key->csr_pem;
    body["cluster"] = cluster;
    body["installation_id"] = *installation_id;
    body["metadata"] = json::Value::object();
    body["metadata"]["hostname"] = metadata.hostname;
    body["metadata"]["display_name"] = metadata.display_name;
    body["metadata"]["gpu_summary"] = metadata.gpu_summary;

    auto posting = post_enrollment_json(*config, controller.host, controller.mtls_port, "/enroll/discovery",
                                        json::dump(body));
    auto response = co_await std::move(posting);
    if (!response) {
        co_return std::unexpected(std::move(response.error()));
    }
    // The controller may issue the identity at once, in which case no claim is made.
    if (response->status == 200 || response->status == 201) {
        co_return accept_discovery_identity(response->body, controller, key->private_key_pem);
    }
    // The body is moved away only on this returning branch; the pending path below still reads it.
    if (response->status != 202) {
        co_return std::unexpected(discovery_refusal(response->status, std::move(response->body)));
    }

    auto pending = json::read_text<protocol::PendingEnrollResponse>(response->body);
    if (!pending) {
        co_return std::unexpected(core::WorkerError::identity_store(
            fmt::format("pending enrollment response: {} \u2014 body={}", util::printable_excerpt(pending.error().text()), util::printable_excerpt(response->body))));
    }
    // A pending reply must repeat the announced pin. Checking this here stops the flow before the
    // claim secret is sent anywhere.
    if (pending->status != "pending" || pending->spki_pin != controller.spki_pin) {
        co_return std::unexpected(
            core::WorkerError::pin_verification("pending enrollment response changed the discovery CA pin"));
    }
    // The request id comes from the controller, so it is checked and encoded before use. The path
    // is built once and reused for each claim.
    auto path = claim_path(pending->request_id);
    if (!path) {
        co_return std::unexpected(core::WorkerError::identity_store(
            fmt::format("pending enrollment response: {} \u2014 body={}", util::printable_excerpt(path.error()), util::printable_excerpt(response->body))));
    }
    // Only the request id and expiry are logged, not the claim secret.
    enroll_flow_logger.info("LAN enrollment is awaiting administrator approval",
                {{"request_id", pending->request_id}, {"expires_at", pending->expires_at}});

    // The claim body does not change between polls, so it is serialized once before the loop.
    json::Value claim = json::Value::object();
    claim["claim_secret"] = pending->claim_secret;
    const std::string claim_body = json::dump(claim);

    std::chrono::milliseconds interval = polling.first;
    for (;;) {
        // The wait comes first, so even the first claim is delayed by polling.first.
        co_await polling.sleep(interval);
        auto answer = co_await post_enrollment_json(*config, controller.host, controller.mtls_port, *path, claim_body);
        // A failed request ends the enrollment instead of being tried again, and the unsaved key
        // is dropped with the frame.
        if (!answer) {
            co_return std::unexpected(std::move(answer.error()));
        }
        // The identity arrives with a 200, and it goes through the same pin and key checks as an
        // immediate reply.
        if (answer->status == 200) {
            co_return accept_discovery_identity(answer->body, controller, key->private_key_pem);
        }
        if (answer->status != 202) {
            co_return std::unexpected(core::WorkerError::enroll_http(answer->status, std::move(answer->body)));
        }
        auto status = json::read_text<protocol::ClaimStatusResponse>(answer->body);
        if (!status) {
            const std::string& message = status.error().message;
            // An unknown status already has a complete message, so it is passed on bare; other
            // parse errors get the claim prefix and a body excerpt.
            if (message.starts_with(kUnknownClaimStatus)) {
                co_return std::unexpected(core::WorkerError::identity_store(message));
            }
            co_return std::unexpected(core::WorkerError::identity_store(
                fmt::format("claim response: {} \u2014 body={}", util::printable_excerpt(status.error().text()), util::printable_excerpt(answer->body))));
        }
        // Each case either returns or continues the outer loop. An approval carries no identity in
        // this answer, so it is polled again just like a pending one until a 200 delivers the
        // certificate.
        switch (status->status) {
        case protocol::ClaimStatus::Pending:
        case protocol::ClaimStatus::Approved:
            // With the default settings the waits are 1, 2, 4 and 8 seconds, then 10 each time,
            // since min(16, 10) is 10.
            interval = std::min(interval * 2, polling.limit);
            continue;
        case protocol::ClaimStatus::Rejected:
            co_return std::unexpected(core::WorkerError::tokenless_refused(status->reason.value_or("rejected")));
        case protocol::ClaimStatus::Expired:
            // The claim itself was answered with 202; the 403 is chosen here so that expiry
            // surfaces as an HTTP refusal, with "expired" as the text when no reason is given.
            co_return std::unexpected(core::WorkerError::enroll_http(403, status->reason.value_or("expired")));
        }
    }
}

}  // namespace tamber_worker::enrollment
