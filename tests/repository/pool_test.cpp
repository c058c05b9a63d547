#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "repository/repo_fixture.h"
#include "repository/sql.h"

namespace quarn::repository::testing {
namespace {

using PoolTest = RepoTest;
using namespace std::chrono_literals;

domain::Context withDeadline(std::chrono::milliseconds d) {
  domain::Context c;
  c.deadline = std::chrono::system_clock::now() + d;
  return c;
}

TEST_F(PoolTest, ServerErrorsKeepTheirCauseThroughWrapping) {
  std::string user = NewUser();
  auto dup = Statement(*pool, ctx, "INSERT INTO users (email) SELECT email FROM users WHERE id = $1", user);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_TRUE(IsUniqueViolation(dup.error().Wrap("create user").Wrap("register")));
  EXPECT_NE(dup.error().message.find("(SQLSTATE 23505)"), std::string::npos) << dup.error().message;

  auto none = Query(*pool, ctx, [](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT email FROM users WHERE id = $1", "00000000-0000-0000-0000-000000000000"))[0]);
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no rows in result set");
  EXPECT_TRUE(IsNoRows(none.error().Wrap("resolve project user")));
  EXPECT_FALSE(IsUniqueViolation(none.error()));

  auto syntax = Statement(*pool, ctx, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(SQLState(syntax.error()), "42601");
  EXPECT_EQ(SQLState(none.error()), "");
}

TEST_F(PoolTest, ValuesTravelAsParametersNeverAsStatementText) {
  const std::vector<std::string> hostile = {"a\"b", "c\\d", "{x}", ",", "NULL", "'); DROP TABLE users; --", "",
                                            "ünï"};
  auto back = Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    std::string sql = "SELECT x FROM unnest(" + p.Add(hostile) + "::text[]) WITH ORDINALITY AS t(x, n) ORDER BY n";
    std::vector<std::string> out;
    for (const auto& r : Exec(tx, sql, p)) out.push_back(AsText(r[0]));
    return out;
  });
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, hostile);
  auto literal = Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT $1::text[]::text", hostile))[0]);
  });
  ASSERT_TRUE(literal);
  EXPECT_EQ(ParseArrayLiteral(*literal), hostile);

  auto nulls = Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx, "SELECT $1::text IS NULL, $2::bigint IS NULL, $3::text", Null, std::optional<int64_t>(),
                         std::optional<std::string>("x")));
    return AsBool(r[0]) && AsBool(r[1]) && AsText(r[2]) == "x";
  });
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(*nulls);
  EXPECT_EQ(SQL("SELECT count(*) > 0 FROM users"), "t");  // the table survived
}

TEST_F(PoolTest, ATextWithANulByteIsRefusedNotCut) {
  auto st = Query(*pool, ctx, [](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT $1::text", std::string("ab\0cd", 5)))[0]);
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("NUL"), std::string::npos);
}

TEST_F(PoolTest, TimesRoundTripThroughTheServer) {
  for (TimePoint t : {TimePoint(std::chrono::seconds(1797465001) + std::chrono::microseconds(123456)),
                      TimePoint(std::chrono::seconds(-86400))}) {
    auto back = Query(*pool, ctx, [&](pqxx::transaction_base& tx) { return AsTime(OneRow(Exec(tx, "SELECT $1::timestamptz", t))[0]); });
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST_F(PoolTest, ADeadlineCancelsTheStatementOnTheServer) {
  auto st = Statement(*pool, withDeadline(300ms), "SELECT pg_sleep(30)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kDeadlineCode) << st.error().message;
  EXPECT_TRUE(IsContextDone(st.error()));
  EXPECT_EQ(SQL("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'"),
            "0");
  EXPECT_TRUE(pool->Ping(ctx));
}

TEST_F(PoolTest, AStopRequestCancelsTheStatement) {
  std::stop_source stop;
  domain::Context c;
  c.stop = stop.get_token();
  std::thread stopper([&] {
    // wait until the statement runs on the server, then stop it
    for (int i = 0; i < 500; ++i) {
      if (SQL("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(31)'") == "1") break;
      std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
  });
  auto st = Statement(*pool, c, "SELECT pg_sleep(31)");
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kCanceledCode) << st.error().message;

  auto again = Statement(*pool, c, "SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "context canceled");
}

TEST_F(PoolTest, WaitingForAConnectionEndsAtTheDeadline) {
  auto small = Pool::Open(ctx, PoolOptions{db_->DSN(), 1});
  ASSERT_TRUE(small);
  std::latch held(1), release(1);
  std::thread holder([&] {
    auto st = (*small)->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base&) {
      held.count_down();
      release.wait();
    });
    EXPECT_TRUE(st);
  });
  held.wait();
  auto st = (*small)->Ping(withDeadline(200ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kDeadlineCode);
  release.count_down();
  holder.join();
  EXPECT_TRUE((*small)->Ping(withDeadline(5000ms)));
  EXPECT_EQ((*small)->GetStats().Open, 1u);
}

TEST_F(PoolTest, ATransactionRollsBackWhenItsBodyFails) {
  std::string email = "rollback-" + std::to_string(::getpid()) + "@example.test";
  auto st = pool->Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
    Exec(tx, "INSERT INTO users (email) VALUES ($1)", email);
    OneRow(Exec(tx, "SELECT 1 WHERE false"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNoRows(st.error()));
  EXPECT_EQ(SQL("SELECT count(*) FROM users WHERE email = '" + email + "'"), "0");
}

TEST_F(PoolTest, ALostConnectionIsReplaced) {
  auto one = Pool::Open(ctx, PoolOptions{db_->DSN(), 1});
  ASSERT_TRUE(one);
  auto pid = Query(**one, ctx, [](pqxx::transaction_base& tx) { return AsInt(OneRow(Exec(tx, "SELECT pg_backend_pid()"))[0]); });
  ASSERT_TRUE(pid);
  SQL("SELECT pg_terminate_backend(" + std::to_string(*pid) + ")");
  (void)(*one)->Ping(ctx);  // may fail: the pool learns of the loss here
  auto second = Query(**one, ctx, [](pqxx::transaction_base& tx) { return AsInt(OneRow(Exec(tx, "SELECT pg_backend_pid()"))[0]); });
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*second, *pid);
}

TEST_F(PoolTest, BlockingWorkRunsOnThePoolsWorkers) {
  auto own = Pool::Open(ctx, PoolOptions{db_->DSN(), 2});
  ASSERT_TRUE(own);
  auto caller = std::this_thread::get_id();
  std::vector<std::future<std::thread::id>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back((*own)->Async([&] {
      EXPECT_TRUE((*own)->Ping(ctx));
      return std::this_thread::get_id();
    }));
  }
  std::set<std::thread::id> threads;
  for (auto& r : runs) threads.insert(r.get());
  EXPECT_EQ(threads.count(caller), 0u);
  EXPECT_LE(threads.size(), 2u);

  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) (*own)->Post([&] { ++ran; });
  (*own)->Close();  // runs what was posted before it stops
  EXPECT_EQ(ran.load(), 4);
  (*own)->Post([&] { ++ran; });  // after Close: at once, on the caller
  EXPECT_EQ(ran.load(), 5);
  auto closed = (*own)->Ping(ctx);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "pool closed");
}

TEST(PoolOpen, ReportsAServerThatIsNotThere) {
  domain::Context ctx;
  auto p = Pool::Open(ctx, PoolOptions{"postgresql://nobody@127.0.0.1:1/none"});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("127.0.0.1"), std::string::npos) << p.error().message;
}

}  // namespace
}  // namespace quarn::repository::testing
