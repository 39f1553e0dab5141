// The settings a benchmark program takes from the script that runs it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tamber_worker::bench {

// The environment variable `name`; when unset, says which script sets it and
// ends the program.
inline std::string required_setting(const char* name, const char* script) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        std::fprintf(stderr, "%s is not set (run %s)\n", name, script);
        std::exit(2);
    }
    return value;
}

}  // namespace tamber_worker::bench
