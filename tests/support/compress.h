/*
 * Compresses a whole body in one call, with input and result both held in memory. Gzip is Deflate
 * with another window setting, while Brotli has an encoder of its own. Both paths allocate the
 * worst-case size first and then cut the string to the length written.
 */
#pragma once
// Encoders for request bodies sent with a Content-Encoding (tests link zlib and libbrotlienc).
#include <brotli/encode.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace quarn::testing {

// windowBits: 15 + 16 gzip, 15 zlib-wrapped deflate, -15 raw deflate.
inline std::string Deflate(std::string_view in, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, and room for the worst case lets one Z_FINISH call
  // complete it without a loop.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
inline std::string Gzip(std::string_view in) { return Deflate(in, 15 + 16); }

inline std::string Brotli(std::string_view in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  // size carries the buffer's capacity in and the encoded length out.
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace quarn::testing
