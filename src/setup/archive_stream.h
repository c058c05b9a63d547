#pragma once
// Streamed readers over a download: gzip through zlib and tar through libarchive, so an archive
// of any size passes through a fixed amount of memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace quarn::setup {

// Copies up to n bytes into buf; 0 at the end of the stream.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

class GunzipReader {
 public:
  ~GunzipReader();
  // Reads the gzip header; a stream that does not start with one fails with "invalid header".
  static Result<std::unique_ptr<GunzipReader>> Open(ReadFn source);
  // Decompressed bytes; concatenated members are read as one stream. Corrupt or cut-short
  // data is an error.
  Result<size_t> Read(char* buf, size_t n);

  struct Impl;

 private:
  explicit GunzipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TarReader {
 public:
  enum class Kind { File, Directory, Other };
  struct Entry {
    std::string name;
    Kind kind = Kind::Other;
    int64_t size = 0;
  };

  explicit TarReader(ReadFn source);
  ~TarReader();
  // The next entry's header; nullopt at the end of the archive.
  Result<std::optional<Entry>> Next();
  // Data of the entry Next returned last.
  Result<size_t> Read(char* buf, size_t n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::setup
