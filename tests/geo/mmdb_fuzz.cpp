// Fuzzes the database reader with arbitrary files: open, lookups of every shape and the walk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "geo/mmdb_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps parallel fuzzing processes from overwriting each other's file. Within one
  // process the same path is reused for each input.
  static const std::string path = "/tmp/quarn-mmdb-fuzz-" + std::to_string(getpid()) + ".mmdb";
  // Mode "wb" truncates, so a shorter input leaves no bytes of the previous one behind.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto reader = quarn::geo::MMDBReader::Open(path);
  // Most arbitrary input is no database, so a refused open is a normal end, not a finding.
  if (!reader) return 0;
  for (const char* ip : {"81.0.1.1", "2001:db8:1::1", "::ffff:1.2.3.4", "0.0.0.0"}) {
    auto addr = quarn::common::ParseIP(ip);
    (void)(*reader)->LookupCountryCode(*addr);
    (void)(*reader)->LookupCity(*addr);
    (void)(*reader)->LookupASNOrganization(*addr);
  }
  size_t n = 0;
  (void)(*reader)->WalkNetworks([&](const quarn::common::IPNetwork&, MMDB_entry_s& e) {
    ++n;
    (void)quarn::geo::MMDBReader::CountryCodeOfEntry(e);
  });
  return 0;
}
