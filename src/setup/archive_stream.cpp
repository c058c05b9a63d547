/*
 * Decompresses gzip data and walks tar archives as streams, without holding the whole input. Both
 * readers pull from a ReadFn, which gives a byte count, 0 at the end, or an error, and they do so
 * only when their caller asks for more. GunzipReader checks the header in Open and inflates in
 * Read; TarReader steps to an entry with Next, after which Read returns that entry's data.
 */
#include "setup/archive_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace quarn::setup {

namespace {
constexpr size_t kChunk = 64 << 10;
}

struct GunzipReader::Impl {
  ReadFn source;
  z_stream zs{};
  // Open can fail before inflateInit2 has run; the destructor must then leave zs alone.
  bool zInit = false;
  std::string in = std::string(kChunk, '\0');
  // Three different ends: the source gave 0 bytes, inflate reached the end of a gzip member, and
  // both together with no input left, after which Read returns 0.
  bool sourceEnded = false;
  bool memberEnded = false;
  bool finished = false;

  ~Impl() {
    if (zInit) inflateEnd(&zs);
  }

  // Overwrites the input buffer, so it may be called only once inflate has used up avail_in.
  Status fill() {
    auto r = source(in.data(), in.size());
    if (!r) return Fail(r.error());
    if (*r == 0) {
      sourceEnded = true;
      return {};
    }
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*r);
    return {};
  }
};

GunzipReader::GunzipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GunzipReader::~GunzipReader() = default;

Result<std::unique_ptr<GunzipReader>> GunzipReader::Open(ReadFn source) {
  auto s = std::make_unique<Impl>();
  s->source = std::move(source);
  // The fixed part of the header (10 bytes) decides whether this is gzip at all.
  size_t have = 0;
  // A source may return short pieces, say 4, 3 and 3 bytes, so they are collected until 10 are
  // there. More may arrive, and all of it is kept for inflate.
  while (have < 10) {
    auto r = s->source(s->in.data() + have, s->in.size() - have);
    if (!r) return Fail(r.error());
    if (*r == 0) {
      s->sourceEnded = true;
      break;
    }
    have += *r;
  }
  auto* b = reinterpret_cast<const unsigned char*>(s->in.data());
  if (have < 10 || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) return Fail("invalid header");
  // Adding 16 makes zlib parse the gzip header and check the trailer itself, so it is given the
  // input again from the first byte.
  if (inflateInit2(&s->zs, 16 + MAX_WBITS) != Z_OK) return Fail("cannot start decompression");
  s->zInit = true;
  s->zs.next_in = reinterpret_cast<Bytef*>(s->in.data());
  s->zs.avail_in = static_cast<uInt>(have);
  return std::unique_ptr<GunzipReader>(new GunzipReader(std::move(s)));
}

// Returns as soon as there is some output, so fewer than n bytes does not mean the end; for n
// above 0, only 0 does.
Result<size_t> GunzipReader::Read(char* buf, size_t n) {
  auto& s = *impl_;
  if (s.finished || n == 0) return size_t{0};
  s.zs.next_out = reinterpret_cast<Bytef*>(buf);
  s.zs.avail_out = static_cast<uInt>(n);
  for (;;) {
    if (s.zs.avail_in == 0 && !s.sourceEnded) {
      if (auto st = s.fill(); !st) return Fail(st.error());
    }
    size_t produced = n - s.zs.avail_out;
    if (s.memberEnded) {
      if (s.zs.avail_in == 0 && s.sourceEnded) {
        s.finished = true;
        return produced;
      }
      // Gzip files joined end to end count as one stream. The reset keeps next_in and avail_in, so
      // decoding goes on with the bytes after the last trailer; if they are not gzip, the read
      // fails.
      inflateReset(&s.zs);  // another member follows
      s.memberEnded = false;
    }
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    produced = n - s.zs.avail_out;
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
      // An empty member yields nothing, and returning 0 for it would look like the end of the
      // data.
      if (produced > 0) return produced;
      continue;
    }
    if (rc == Z_OK) {
      if (produced > 0) return produced;
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      if (produced > 0) return produced;
      // Z_BUF_ERROR alone only means no progress was possible. With the source at its end, the
      // member was cut short; bytes decoded before the cut have already been returned.
      if (s.zs.avail_in == 0 && s.sourceEnded) return Fail("unexpected EOF");
      continue;
    }
    return Fail(s.zs.msg ? s.zs.msg : "corrupt data");
  }
}

struct TarReader::Impl {
  ReadFn source;
  archive* a = nullptr;
  bool opened = false;
  std::string buf = std::string(kChunk, '\0');

  ~Impl() {
    if (a) archive_read_free(a);
  }

  // The callback libarchive uses to get input. It lends out buf, which must stay unchanged until
  // the next call. A source error is stored in the archive, from where error() hands its message
  // to the caller of Next or Read.
  static la_ssize_t onRead(archive* a, void* user, const void** out) {
    auto* s = static_cast<Impl*>(user);
    auto r = s->source(s->buf.data(), s->buf.size());
    if (!r) {
      archive_set_error(a, EIO, "%s", r.error().message.c_str());
      return -1;
    }
    *out = s->buf.data();
    return static_cast<la_ssize_t>(*r);
  }

  Error error() const {
    const char* msg = archive_error_string(a);
    return Error(msg ? msg : "unreadable archive");
  }
};

TarReader::TarReader(ReadFn source) : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(source);
  impl_->a = archive_read_new();
  // Only the tar format is enabled and no decompression filter, so compressed input must be
  // unpacked first.
  archive_read_support_format_tar(impl_->a);
}

TarReader::~TarReader() = default;

Result<std::optional<TarReader::Entry>> TarReader::Next() {
  auto& s = *impl_;
  if (!s.a) return Fail("cannot read archives");
  if (!s.opened) {
    // Opening waits for the first Next because it can read from the source and fail, which a
    // constructor could not return. The flag is set first, so a failed open is not tried again.
    s.opened = true;
    if (archive_read_open(s.a, &s, nullptr, &Impl::onRead, nullptr) != ARCHIVE_OK) return Fail(s.error());
  }
  archive_entry* e = nullptr;
  // Also skips whatever the caller left unread of the previous entry.
  int rc = archive_read_next_header(s.a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>{};
  // After a warning the entry is still usable.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(s.error());
  Entry out;
  const char* name = archive_entry_pathname(e);
  out.name = name ? name : "";
  out.size = archive_entry_size(e);
  auto type = archive_entry_filetype(e);
  // A hard link can carry the regular file type without data of its own, so it is not reported as
  // a file; like symbolic links it keeps the default kind.
  if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
    out.kind = Kind::File;
  } else if (type == AE_IFDIR) {
    out.kind = Kind::Directory;
  }
  return std::optional<Entry>(std::move(out));
}

Result<size_t> TarReader::Read(char* buf, size_t n) {
  la_ssize_t r = archive_read_data(impl_->a, buf, n);
  if (r < 0) return Fail(impl_->error());
  return static_cast<size_t>(r);
}

}  // namespace quarn::setup
