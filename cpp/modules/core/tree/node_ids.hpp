// Ids of tree and chunk nodes: what `uuid4().hex` gives (a random version-4 UUID as 32 lower
// hexadecimal digits), made here from 16 bytes of the system's random source.
#pragma once

#include <sys/random.h>

#include <cstdint>

#include "qm/qm.hpp"

namespace nodeid {

inline py::object new_id() {
    uint8_t b[16];
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r <= 0) return qm::g("uuid4")().attr("hex");  // no random source here: as uuid does
        got += static_cast<size_t>(r);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    char hex[32];
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = digits[b[i] >> 4];
        hex[2 * i + 1] = digits[b[i] & 0x0f];
    }
    return py::str(hex, sizeof hex);
}

}  // namespace nodeid
