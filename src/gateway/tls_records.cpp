#include "gateway/tls_records.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tamber_worker::gateway::detail {

namespace {

// An output that appends what TLS writes to a std::string: never full,
// never waiting.
int append_sealed(BIO* bio, const char* data, int size) {
    if (size <= 0) return 0;
    static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(size));
    return size;
}

long sealed_control(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Made once, kept for the life of the process.
const BIO_METHOD* sealed_records_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed TLS records");
        if (made != nullptr) {
            BIO_meth_set_write(made, append_sealed);
            BIO_meth_set_ctrl(made, sealed_control);
        }
        return made;
    }();
    return method;
}

}  // namespace

TlsRecordSealer::TlsRecordSealer(ssl_st* ssl, std::string& sealed) : ssl_(ssl), sealed_(sealed) {
    BIO* own = SSL_get_wbio(ssl);
    // Only between whole operations of an established connection, with
    // nothing of the stream's own left to send.
    if (own == nullptr || SSL_is_init_finished(ssl) != 1 || BIO_ctrl_wpending(own) != 0) return;
    const BIO_METHOD* method = sealed_records_method();
    if (method == nullptr) return;
    BIO* sink = BIO_new(method);
    if (sink == nullptr) return;
    BIO_set_data(sink, &sealed_);
    BIO_set_init(sink, 1);
    // The connection holds its output by one reference, which it drops when
    // the sink takes its place: the sealer holds it meanwhile.
    BIO_up_ref(own);
    SSL_set0_wbio(ssl, sink);
    original_ = own;
}

TlsRecordSealer::~TlsRecordSealer() {
    // Gives the reference back to the connection and frees the sink.
    if (original_ != nullptr) SSL_set0_wbio(ssl_, static_cast<BIO*>(original_));
}

bool TlsRecordSealer::seal(std::string_view plain) {
    if (!usable()) return false;
    while (!plain.empty()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1 || written == 0) {
            ERR_clear_error();
            return false;
        }
        plain.remove_prefix(written);
    }
    return true;
}

}  // namespace tamber_worker::gateway::detail
