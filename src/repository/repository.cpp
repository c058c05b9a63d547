/*
 * Builds the row stores over one shared pool and hands them out as members of a single object. New
 * opens the pool first and constructs the stores only once that has worked; Close acts on the pool
 * itself, not on each store. The adapter passes the key sweeper's two calls on to the Host store.
 */
#include "repository/repository.h"

namespace quarn::repository {

namespace {

class sweeperDeps : public quarn::repository::KeySweeperDeps {
 public:
  explicit sweeperDeps(Repository& repo) : repo_(repo) {}
  Result<int64_t> MarkOfflineStale(const domain::Context& ctx) override { return repo_.Host.MarkOfflineStale(ctx); }
  Result<int64_t> PurgeExpiredPrevKeys(const domain::Context& ctx) override {
    return repo_.Host.PurgeExpiredPrevKeys(ctx);
  }

 private:
  Repository& repo_;
};

}  // namespace

// Each store gets its own copy of the pool pointer; caKeys is moved into AgentGRPC alone.
Repository::Repository(std::shared_ptr<Pool> pool, CAKeyOptions caKeys)
    : DB(pool),
      User(pool),
      Project(pool),
      EBPF(pool),
      App(pool),
      WAF(pool),
      Host(pool),
      Audit(pool),
      AgentGRPC(pool, std::move(caKeys)),
      SystemSettings(pool),
      ProjectMember(pool),
      InviteToken(pool),
      DetectionRules(pool) {}

Result<std::unique_ptr<Repository>> Repository::New(const domain::Context& ctx, const std::string& dsn,
                                                    CAKeyOptions caKeys) {
  auto pool = Pool::Open(ctx, PoolOptions{dsn});
  if (!pool) return Fail(pool.error());
  return std::make_unique<Repository>(*pool, std::move(caKeys));
}

void Repository::Close() { DB->Close(); }

std::unique_ptr<quarn::repository::KeySweeperDeps> Repository::KeySweeperDeps() {
  return std::make_unique<sweeperDeps>(*this);
}

}  // namespace quarn::repository
