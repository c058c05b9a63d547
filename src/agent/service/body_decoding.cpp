/*
 * Undoes content codings with zlib and brotli while bounding how much output a small input may
 * produce. UndoContentEncoding gathers the header values, DecodeContentEncoding runs the listed
 * codings in reverse, and each step's output is the next one's input. Both decoders emit
 * fixed-size chunks and run checkSize after each, so an oversized result is stopped early instead
 * of being built in full. Errors travel back as results, and the caller's body and headers change
 * only once the whole chain has succeeded.
 */
#include "agent/service/body_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <fmt/format.h>

#include <vector>

#include "common/unicode.h"

namespace quarn::agent {
namespace {

// Below this output size the ratio is not tested, so small but highly repetitive bodies pass.
constexpr size_t kRatioFloor = 1 << 20;
constexpr size_t kChunk = 64 * 1024;

// Division avoids overflow in a multiplication and rounds down. With 20,000 bytes in, 2,000,099
// out still passes (20,000 is not above 20,000), while 2,000,100 gives 20,001 and fails. A result
// of exactly maxBytes is accepted.
Status checkSize(size_t out, size_t in, size_t maxBytes) {
  if (out > maxBytes) return Fail(fmt::format("decoded body larger than {} bytes", maxBytes));
  if (out > kRatioFloor && out / kMaxInflationRatio > in)
    return Fail(fmt::format("decoded body more than {} times its encoded size", kMaxInflationRatio));
  return {};
}

// windowBits: 15 + 16 for gzip, 15 for zlib-wrapped deflate, -15 for raw deflate.
Result<std::string> inflateWith(std::string_view in, int windowBits, size_t maxBytes) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return Fail("inflate: cannot start");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::vector<char> buf(kChunk);
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // Corrupt data ends here, and so does a call that can make no progress, such as one on empty
    // input. The rc left behind makes the check after the loop fail.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf.data(), buf.size() - zs.avail_out);
    // Checked per chunk, so the output exceeds maxBytes by at most one chunk before decoding
    // stops.
    if (auto st = checkSize(out.size(), in.size(), maxBytes); !st) {
      inflateEnd(&zs);
      return tl::unexpected(st.error());
    }
    if (rc == Z_STREAM_END) {
      // gzip allows several members one after the other; readers inflate them all.
      if (zs.avail_in == 0 || windowBits != 15 + 16) break;
      // The reset keeps the input position, so the next member's output is appended to the same
      // string. Bytes after a member that are not valid gzip make the whole decode fail.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    // A completely filled buffer may mean more output is pending inside zlib, so the loop goes
    // round again even with no input left.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended inside the stream
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(windowBits == 15 + 16 ? "gzip: corrupt or truncated data" : "deflate: corrupt or truncated data");
  return out;
}

Result<std::string> brotliDecode(std::string_view in, size_t maxBytes) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return Fail("br: cannot start");
  std::string out;
  const uint8_t* next = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail = in.size();
  std::vector<uint8_t> buf(kChunk);
  BrotliDecoderResult r;
  while (true) {
    uint8_t* nextOut = buf.data();
    size_t availOut = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail, &next, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - availOut);
    if (auto s = checkSize(out.size(), in.size(), maxBytes); !s) {
      BrotliDecoderDestroyInstance(st);
      return tl::unexpected(s.error());
    }
    // The whole input was handed over at once, so a request for more input means truncation; only
    // a full output buffer justifies another round.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  BrotliDecoderDestroyInstance(st);
  // Bytes left over after the end of the stream count as corruption too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail != 0) return Fail("br: corrupt or truncated data");
  return out;
}

// Splits on commas, trims, lowercases, and drops empty items and "identity": "gzip, Identity,, BR"
// gives "gzip" and "br".
std::vector<std::string> codings(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string c = common::ToLowerASCII(common::TrimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (!c.empty() && c != "identity") out.push_back(std::move(c));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

bool HasContentCoding(std::string_view contentEncoding) { return !codings(contentEncoding).empty(); }

Result<std::string> DecodeContentEncoding(std::string_view body, std::string_view contentEncoding, size_t maxBytes) {
  auto list = codings(contentEncoding);
  std::string data(body);
  // Codings are listed in the order they were applied, so "gzip, br" is undone as br first, then
  // gzip. The size and ratio limits apply to each step separately.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Result<std::string> next = Fail("");
    if (*it == "gzip" || *it == "x-gzip") {
      next = inflateWith(data, 15 + 16, maxBytes);
    } else if (*it == "deflate") {
      // The coding is zlib-wrapped, yet some clients send raw deflate data; readers take both.
      next = inflateWith(data, 15, maxBytes);
      if (!next) {
        // When the raw attempt fails as well, the error of the zlib-wrapped attempt is the one
        // reported.
        auto raw = inflateWith(data, -15, maxBytes);
        if (raw) next = std::move(raw);
      }
    } else if (*it == "br") {
      next = brotliDecode(data, maxBytes);
    } else {
      return Fail(fmt::format("unsupported content coding \"{}\"", *it));
    }
    if (!next) return tl::unexpected(next.error());
    data = std::move(*next);
  }
  return data;
}

Result<bool> UndoContentEncoding(std::string& body, domain::HeaderMap& headers, size_t maxBytes) {
  std::string joined;
  for (const auto& [name, values] : headers) {
    // Every header spelled this way in any letter case contributes, joined with commas in map
    // order, as if sent as one list.
    if (!common::EqualFoldASCII(name, "Content-Encoding")) continue;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
  }
  // An empty body would otherwise fail as truncated data. In both cases the headers stay
  // untouched.
  if (!HasContentCoding(joined) || body.empty()) return false;
  auto decoded = DecodeContentEncoding(body, joined, maxBytes);
  if (!decoded) return tl::unexpected(decoded.error());
  body = std::move(*decoded);
  // Erasing by case-insensitive name removes all spellings, so the single Content-Length set next
  // cannot sit beside a stale one.
  std::erase_if(headers, [](const auto& h) {
    return common::EqualFoldASCII(h.first, "Content-Encoding") || common::EqualFoldASCII(h.first, "Content-Length");
  });
  headers["Content-Length"] = {std::to_string(body.size())};
  return true;
}

}  // namespace quarn::agent
