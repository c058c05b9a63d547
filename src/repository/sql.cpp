/*
 * Carries values to and from libpqxx as text: Params collects them and names their placeholders,
 * Exec sends them with the statement, and the As functions read the fields of the answer. Missing
 * rows and unreadable values leave as exceptions.
 */
#include "repository/sql.h"

#include <stdexcept>

namespace quarn::repository {

pqxx::row OneRow(const pqxx::result& r) {
  // Rows after the first are ignored.
  if (r.empty()) throw NoRows{};
  return r[0];
}

std::string Params::push(std::optional<std::string> v) {
  values_.push_back(std::move(v));
  // The size after the push is the placeholder's number, as these count from 1: the third value
  // gives "$3".
  return "$" + std::to_string(values_.size());
}

std::string Params::Add(std::string_view v) {
  // libpq passes texts NUL-terminated: a NUL would cut the value short without a word.
  if (v.find('\0') != std::string_view::npos) throw std::invalid_argument("text parameter holds a NUL byte");
  return push(std::string(v));
}

std::string Params::Add(NullValue) { return push(std::nullopt); }

pqxx::result Exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
  // Holds pointers into the strings of params, which must stay unchanged until the call returns; a
  // null pointer travels as SQL NULL.
  std::vector<const char*> raw;
  raw.reserve(params.Size());
  for (const auto& v : params.Values()) raw.push_back(v ? v->c_str() : nullptr);
  return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(raw));
}

std::string AsText(const pqxx::field& f) { return f.is_null() ? std::string() : std::string(f.c_str(), f.size()); }

int64_t AsInt(const pqxx::field& f) { return f.is_null() ? 0 : f.as<int64_t>(); }

bool AsBool(const pqxx::field& f) { return f.is_null() ? false : f.as<bool>(); }

TimePoint AsTime(const pqxx::field& f) { return AsOptTime(f).value_or(TimePoint{}); }

std::optional<std::string> AsOptText(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str(), f.size());
}

std::optional<int64_t> AsOptInt(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<int64_t>();
}

std::optional<TimePoint> AsOptTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  auto t = ParseTimestamp(std::string_view(f.c_str(), f.size()));
  // Throwing keeps a damaged value from passing for NULL.
  if (!t) throw pqxx::conversion_error("column " + std::string(f.name()) + ": unreadable timestamp \"" + f.c_str() + "\"");
  return t;
}

}  // namespace quarn::repository
