// Sealing a large write of a TLS connection into its records in one go, for
// one socket write, instead of one record, one send and one completion per
// 16 KiB as the TLS stream of the I/O library writes them.
//
// While a sealer lives, the connection's TLS output goes into the caller's
// buffer rather than to the stream's own output; the caller then sends that
// buffer, whole and in order, before anything else is written. No other TLS
// operation of the connection may run meanwhile (the sealer lives within one
// step of the connection's strand).
#pragma once

#include <string>
#include <string_view>

struct bio_st;
struct bio_method_st;
struct ssl_st;

namespace tamber_worker::gateway::detail {

// A BIO kind of our own: a source or sink that reads and writes with the
// functions given (none: it is never read) and holds nothing back, so
// flushing it always succeeds. Made once by each caller and kept for the
// life of the process; null when OpenSSL cannot make it.
[[nodiscard]] bio_method_st* new_bio_method(const char* name, int (*read)(bio_st*, char*, int),
                                            int (*write)(bio_st*, const char*, int));

class TlsRecordSealer {
public:
    // Appends to `sealed`. Unusable when the connection's own output still
    // holds bytes, which must go out first.
    TlsRecordSealer(ssl_st* ssl, std::string& sealed);
    ~TlsRecordSealer();
    TlsRecordSealer(const TlsRecordSealer&) = delete;
    TlsRecordSealer& operator=(const TlsRecordSealer&) = delete;

    [[nodiscard]] bool usable() const { return original_ != nullptr; }
    // Seals all of `plain` as the connection's next records; false when the
    // TLS layer refuses (a connection already shut down or failed), after
    // which the connection must end.
    [[nodiscard]] bool seal(std::string_view plain);

private:
    ssl_st* ssl_;
    std::string& sealed_;
    // The stream's own output, set back when the sealer ends.
    void* original_ = nullptr;
};

}  // namespace tamber_worker::gateway::detail
