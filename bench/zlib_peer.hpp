// zlib as the benches use it (zlib_peer.cpp, linked when the bench was built with zlib).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz_bench {

// Appends the unpacked contents of a gzip file; false when it cannot be read whole.
bool gunzip_file(const char* path, std::string& out);

// zlib at level 1, one raw zlib stream per call; 0 on failure.
size_t zlib1_bound(size_t n);
size_t zlib1_pack(const uint8_t* in, size_t n, uint8_t* out, size_t cap);
size_t zlib1_unpack(const uint8_t* in, size_t n, uint8_t* out, size_t cap);

}  // namespace qz_bench
