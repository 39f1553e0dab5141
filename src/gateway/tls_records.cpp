#include "gateway/tls_records.hpp"

#include <memory>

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

long flush_only_control(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* sealed_records_method() {
    static const BIO_METHOD* const method = new_bio_method("sealed TLS records", nullptr, append_sealed);
    return method;
}

// The output a thread's sealers put in place: made once per thread (a new one
// per response was three allocations every time), its buffer set at each use.
// A sealer never outlives one synchronous step, so one per thread serves all.
BIO* sink_of_this_thread() {
    struct Free {
        void operator()(BIO* bio) const { BIO_free(bio); }
    };
    thread_local const std::unique_ptr<BIO, Free> sink = []() -> std::unique_ptr<BIO, Free> {
        const BIO_METHOD* method = sealed_records_method();
        if (method == nullptr) return nullptr;
        BIO* made = BIO_new(method);
        if (made != nullptr) BIO_set_init(made, 1);
        return std::unique_ptr<BIO, Free>(made);
    }();
    return sink.get();
}

}  // namespace

BIO_METHOD* new_bio_method(const char* name, int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int)) {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (made == nullptr) return nullptr;
    if (read != nullptr) BIO_meth_set_read(made, read);
    BIO_meth_set_write(made, write);
    BIO_meth_set_ctrl(made, flush_only_control);
    return made;
}

TlsRecordSealer::TlsRecordSealer(ssl_st* ssl, std::string& sealed) : ssl_(ssl), sealed_(sealed) {
    BIO* own = SSL_get_wbio(ssl);
    // Only between whole operations of an established connection, with
    // nothing of the stream's own left to send. (A message of its own the
    // connection has to send after its handshake, a session ticket asked
    // for, goes with the records: the first write sends it.)
    if (own == nullptr || SSL_get_state(ssl) != TLS_ST_OK || BIO_ctrl_wpending(own) != 0) return;
    BIO* sink = sink_of_this_thread();
    if (sink == nullptr) return;
    BIO_set_data(sink, &sealed_);
    // The connection holds its output by one reference, which it drops when
    // the sink takes its place: the sealer holds it meanwhile. The same goes
    // for the sink, which the thread keeps.
    BIO_up_ref(own);
    BIO_up_ref(sink);
    SSL_set0_wbio(ssl, sink);
    original_ = own;
}

TlsRecordSealer::~TlsRecordSealer() {
    // Gives the reference back to the connection, which lets go of the sink.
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
