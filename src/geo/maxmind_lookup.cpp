/*
 * Maps addresses to country codes through one shared reader and lists the networks of chosen
 * countries. Lookups hold the lock shared while they use the reader; Reload and Close take it
 * exclusively to swap the reader and its path together. The network listing copies the path and
 * opens a reader of its own, so a long walk does not hold up a swap.
 */
#include "geo/maxmind_lookup.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "common/unicode.h"
#include "geo/mmdb_reader.h"

namespace quarn::geo {

Result<std::string> NoopLookup::Country(std::string_view) { return std::string(); }

MaxMindLookup::MaxMindLookup(std::unique_ptr<MMDBReader> reader, std::string p)
    : db(std::move(reader)), path(std::move(p)) {}

MaxMindLookup::~MaxMindLookup() = default;

Result<std::string> MaxMindLookup::Country(std::string_view ip) {
  // Parsed before the lock: junk costs no contention.
  auto addr = common::ParseIP(ip);
  if (!addr) return std::string();
  std::shared_lock lock(mu);
  // Tested under the lock, because Close or a Reload with a blank path may have removed the reader
  // since the last call.
  if (!db) return std::string();
  auto code = db->LookupCountryCode(*addr);
  if (!code) return Fail(code.error());
  return common::ToUpperASCII(*code);
}

Status MaxMindLookup::Reload(std::string_view newPath) {
  std::string trimmed(common::TrimSpace(newPath));
  std::unique_ptr<MMDBReader> fresh;
  if (!trimmed.empty()) {
    // Opening is done before the write lock is taken, so lookups go on during the file work and a
    // failure changes nothing.
    auto opened = MMDBReader::Open(trimmed);
    if (!opened) return Fail(opened.error());
    fresh = std::move(*opened);
  }
  std::unique_ptr<MMDBReader> old;
  {
    std::unique_lock lock(mu);
    old = std::exchange(db, std::move(fresh));
    // The path must change together with db, since ForEachCountryCIDR reopens the database from
    // it.
    path = std::move(trimmed);
  }
  // The write lock waited for every reader, so no lookup still uses the old handle.
  old.reset();
  return {};
}

Status MaxMindLookup::Close() {
  std::unique_ptr<MMDBReader> old;
  {
    std::unique_lock lock(mu);
    old = std::move(db);
    // An empty path makes later ForEachCountryCIDR calls return success without calling back.
    path.clear();
  }
  old.reset();
  return {};
}

Status MaxMindLookup::ForEachCountryCIDR(const std::vector<std::string>& codes,
                                         const std::function<void(const common::IPNetwork&)>& callback) {
  std::string current;
  {
    std::shared_lock lock(mu);
    // Copied so that the lock can go before the walk; a Reload after this point does not affect
    // the walk, which uses the path taken here.
    current = path;
  }
  if (current.empty()) return {};
  std::unordered_set<std::string> wanted;
  // Codes are upper-cased but not trimmed, so "de" matches a stored "DE" while " de" does not.
  for (const auto& c : codes) wanted.insert(common::ToUpperASCII(c));
  auto reader = MMDBReader::Open(current);
  if (!reader) return Fail(reader.error());
  // The local reader owns the data that each entry refers to, so the callback gets only the
  // network and the entry stays inside the walk.
  return (*reader)->WalkNetworks([&](const common::IPNetwork& net, MMDB_entry_s& entry) {
    auto code = MMDBReader::CountryCodeOfEntry(entry);
    if (!code) return;  // undecodable data: skip this network
    if (wanted.count(common::ToUpperASCII(*code)) != 0) callback(net);
  });
}

Result<std::shared_ptr<domain::GeoLookup>> NewMaxMindLookup(std::string_view path) {
  std::string trimmed(common::TrimSpace(path));
  if (trimmed.empty()) return std::shared_ptr<domain::GeoLookup>(std::make_shared<NoopLookup>());
  auto reader = MMDBReader::Open(trimmed);
  if (!reader) return Fail(reader.error());
  return std::shared_ptr<domain::GeoLookup>(std::make_shared<MaxMindLookup>(std::move(*reader), std::move(trimmed)));
}

}  // namespace quarn::geo
