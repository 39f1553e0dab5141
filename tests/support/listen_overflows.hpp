// The kernel's count of connections its listen queues could not take, read
// for the calling thread's network namespace.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tamber_worker::test_support {

// TcpExt ListenOverflows of /proc/net/netstat: a SYN or a connection's first
// data that found its listening socket's accept queue full and was dropped.
inline unsigned long long listen_overflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        for (std::string name, value; name_words >> name && value_words >> value;) {
            if (name == "ListenOverflows") return std::stoull(value);
        }
    }
    return 0;
}

}  // namespace tamber_worker::test_support
