#pragma once
// Statement helpers for the stores' own .cpp files; this header brings in libpqxx, so keep it
// out of headers that others include.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "repository/errors.h"
#include "repository/pg_text.h"
#include "repository/pool.h"

namespace quarn::repository {

// Thrown by a Pool::Run body when a single-row read found no row.
struct NoRows {};

// The first row of r, or NoRows.
pqxx::row OneRow(const pqxx::result& r);

struct NullValue {};
inline constexpr NullValue Null{};

// Positional parameters ($1, $2, ...): every value travels as a parameter, none is spliced
// into the statement.
class Params {
 public:
  // Each Add returns the placeholder of the value it added ("$3"), for statements assembled
  // piece by piece.
  std::string Add(std::string_view v);
  std::string Add(const std::string& v) { return Add(std::string_view(v)); }
  std::string Add(const char* v) { return Add(std::string_view(v)); }
  std::string Add(NullValue);
  std::string Add(TimePoint t) { return push(TimestampParam(t)); }
  // A text[] value as an escaped literal: bind it as $n::text[].
  std::string Add(const std::vector<std::string>& items) { return push(ArrayLiteral(items)); }
  template <class T>
    requires std::is_integral_v<T>
  std::string Add(T v) {
    if constexpr (std::is_same_v<T, bool>) return push(v ? "true" : "false");
    else return push(std::to_string(v));
  }
  template <class T>
  std::string Add(const std::optional<T>& v) {
    return v ? Add(*v) : Add(Null);
  }
  // Empty text goes in as NULL.
  std::string AddOrNull(std::string_view v) { return v.empty() ? Add(Null) : Add(v); }

  size_t Size() const { return values_.size(); }
  const std::vector<std::optional<std::string>>& Values() const { return values_; }

 private:
  std::string push(std::optional<std::string> v);
  std::vector<std::optional<std::string>> values_;
};

pqxx::result Exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params);

// A server's error as Pool::Run reports it: the message's first line, with its SQLSTATE.
Error ServerError(const pqxx::sql_error& e);

template <class... A>
pqxx::result Exec(pqxx::transaction_base& tx, const std::string& sql, const A&... args) {
  Params p;
  (p.Add(args), ...);
  return Exec(tx, sql, p);
}

// Reading fields: NULL reads as the empty value, or as none for the Opt forms.
std::string AsText(const pqxx::field& f);
int64_t AsInt(const pqxx::field& f);
bool AsBool(const pqxx::field& f);
TimePoint AsTime(const pqxx::field& f);
std::optional<std::string> AsOptText(const pqxx::field& f);
std::optional<int64_t> AsOptInt(const pqxx::field& f);
std::optional<TimePoint> AsOptTime(const pqxx::field& f);

// One unit of work with a result: Query(pool, ctx, [&](pqxx::transaction_base& tx) { ... return v; }).
template <class F>
auto Query(Pool& pool, const domain::Context& ctx, F&& body, Pool::Mode mode = Pool::Mode::Autocommit)
    -> Result<std::invoke_result_t<F, pqxx::transaction_base&>> {
  std::optional<std::invoke_result_t<F, pqxx::transaction_base&>> out;
  auto st = pool.Run(ctx, mode, [&](pqxx::transaction_base& tx) { out.emplace(body(tx)); });
  if (!st) return tl::unexpected(st.error());
  return std::move(*out);
}

// One statement whose rows are not read.
template <class... A>
Status Statement(Pool& pool, const domain::Context& ctx, const std::string& sql, const A&... args) {
  return pool.Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) { Exec(tx, sql, args...); });
}

// One statement; the number of rows it changed.
template <class... A>
Result<int64_t> StatementCount(Pool& pool, const domain::Context& ctx, const std::string& sql, const A&... args) {
  return Query(pool, ctx,
               [&](pqxx::transaction_base& tx) { return static_cast<int64_t>(Exec(tx, sql, args...).affected_rows()); });
}

}  // namespace quarn::repository
