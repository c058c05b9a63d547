#pragma once
// How the downloader and its callers print sizes, counts and durations.
#include <chrono>
#include <cstdint>
#include <string>

namespace quarn::setup {

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB": KB below one MiB, MB from there on.
std::string fmtSize(int64_t bytes);
// Thousands separated by ",": 1234567 -> "1,234,567".
std::string fmtCount(int64_t n);
// Lines that are not empty after trimming and do not begin with "#"; 0 when unreadable.
int64_t countLines(const std::string& path);
// "0 B", "1023 B", "1.5 KB", "5.0 GB": the largest unit up to TB that keeps the value >= 1.
std::string humanSize(int64_t bytes);
// A duration in the usual short form, to the millisecond: "345ms", "12.345s", "2m3.5s", "0s".
std::string shortDuration(std::chrono::nanoseconds d);

}  // namespace quarn::setup
