#include "repository/records_json.h"

#include <gtest/gtest.h>

namespace quarn::repository {
namespace {

const TimePoint kAt = TimePoint(std::chrono::seconds(1797465001) + std::chrono::milliseconds(500));

TEST(RecordsJSON, HostLeavesOutWhatIsEmpty) {
  Host h;
  h.ID = "h1";
  h.ProjectID = "p1";
  h.UserID = "u1";
  h.Name = "web";
  h.HostKeyPrefix = "vuvo_abcd";
  h.Status = "pending";
  h.CreatedAt = kAt;
  EXPECT_EQ(nlohmann::json(h),
            nlohmann::json::parse(R"({"id":"h1","project_id":"p1","user_id":"u1","name":"web",
              "host_key_prefix":"vuvo_abcd","status":"pending","created_at":"2026-12-16T23:50:01.5Z"})"));

  h.Labels = {{"env", "prod"}};
  h.HostInfoRaw = R"({"os":"debian"})";
  h.HostOS = "debian";
  h.HostCPUs = 4;
  h.HostMemory = 1024;
  h.LastSeen = kAt;
  h.RevokedAt = kAt;
  h.HostBoot = TimePoint(std::chrono::seconds(0));
  nlohmann::json j = h;
  EXPECT_EQ(j["labels"]["env"], "prod");
  EXPECT_EQ(j["host_info"]["os"], "debian");
  EXPECT_EQ(j["host_cpu_count"], 4);
  EXPECT_EQ(j["host_boot_time"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(j["revoked_at"], "2026-12-16T23:50:01.5Z");
  EXPECT_FALSE(j.contains("host_kernel"));
}

TEST(RecordsJSON, AppWritesNullForUnsetRouting) {
  App a{"a1", "p1", "shop", std::nullopt, std::nullopt, std::nullopt, kAt, kAt};
  nlohmann::json j = a;
  EXPECT_TRUE(j["listen_host"].is_null());
  EXPECT_TRUE(j["listen_port"].is_null());
  EXPECT_TRUE(j["upstream_url"].is_null());
  a.ListenHost = "10.0.0.5";
  a.ListenPort = 8080;
  j = a;
  EXPECT_EQ(j["listen_host"], "10.0.0.5");
  EXPECT_EQ(j["listen_port"], 8080);
}

TEST(RecordsJSON, DeploymentAndAuditEventLeaveOutEmptyFields) {
  Deployment d;
  d.ID = "d1";
  d.AppID = "a1";
  d.Status = "pending";
  d.StartedAt = kAt;
  EXPECT_EQ(nlohmann::json(d), nlohmann::json::parse(R"({"id":"d1","app_id":"a1","status":"pending",
              "started_at":"2026-12-16T23:50:01.5Z"})"));

  AuditEvent e;
  e.ID = "e1";
  e.ProjectID = "p1";
  e.Action = "project.created";
  e.TargetType = "";
  e.MetadataJSON = "{}";
  e.CreatedAt = kAt;
  EXPECT_EQ(nlohmann::json(e), nlohmann::json::parse(R"({"id":"e1","project_id":"p1","action":"project.created",
              "target_type":"","created_at":"2026-12-16T23:50:01.5Z"})"));
  e.MetadataJSON = R"({"k":[1,2]})";
  e.IP = "192.0.2.1";
  nlohmann::json j = e;
  EXPECT_EQ(j["metadata"]["k"][1], 2);
  EXPECT_EQ(j["ip"], "192.0.2.1");
}

}  // namespace
}  // namespace quarn::repository
