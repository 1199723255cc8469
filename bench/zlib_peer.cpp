// zlib for the benches, in a file of its own: zlib's compress() has the name of this library's
// compress(), so their headers cannot meet in one translation unit.
#include "zlib_peer.hpp"

#include <zlib.h>

namespace qz_bench {

bool gunzip_file(const char* path, std::string& out) {
  gzFile f = gzopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  const bool ok = n == 0;
  gzclose(f);
  return ok;
}

namespace {
// One stream each way, reset per call, so that no call pays for setting zlib up.
struct Streams {
  z_stream def{}, inf{};
  Streams() {
    deflateInit(&def, 1);
    inflateInit(&inf);
  }
  ~Streams() {
    deflateEnd(&def);
    inflateEnd(&inf);
  }
};
Streams& streams() {
  static Streams s;
  return s;
}
}  // namespace

size_t zlib1_bound(size_t n) { return deflateBound(&streams().def, n); }

size_t zlib1_pack(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  z_stream& s = streams().def;
  deflateReset(&s);
  s.next_in = const_cast<uint8_t*>(in);
  s.avail_in = static_cast<uInt>(n);
  s.next_out = out;
  s.avail_out = static_cast<uInt>(cap);
  return deflate(&s, Z_FINISH) == Z_STREAM_END ? s.total_out : 0;
}

size_t zlib1_unpack(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  z_stream& s = streams().inf;
  inflateReset(&s);
  s.next_in = const_cast<uint8_t*>(in);
  s.avail_in = static_cast<uInt>(n);
  s.next_out = out;
  s.avail_out = static_cast<uInt>(cap);
  return inflate(&s, Z_FINISH) == Z_STREAM_END ? s.total_out : 0;
}

}  // namespace qz_bench
