// SPDX-License-Identifier: MIT
// The fuzzer's input read as a stream of values: each take() consumes the bytes of one
// value, and a value past the end of the input reads as zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    template <class T> T take() {
        T v{};
        const size_t n = size < sizeof v ? size : sizeof v;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
};
