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

struct ssl_st;

namespace tamber_worker::gateway::detail {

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
