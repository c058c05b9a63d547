/*
 * Moves the host-facts document between three forms: members filled from JSON through a
 * FieldReader, JSON text again, and the database row. The row carries the re-encoded text beside
 * its separate columns, so both come from the same members. A key added to the document needs a
 * line in the reading and the writing method, or it is lost in the stored text.
 */
#include "api/host_facts_json.h"

#include <algorithm>

namespace quarn::api {

using nlohmann::ordered_json;

// An absent or null key leaves its member as it was. After the first wrong type the reader yields
// nothing more, so the members may be only partly filled; check ok() before using them.
void AgentHostInfo::read(FieldReader& r) {
  r.text("hostname", hostname);
  r.text("os", os);
  r.text("os_version", osVersion);
  r.text("kernel_name", kernelName);
  r.text("kernel_release", kernelRelease);
  r.text("arch", arch);
  r.integer("cpu_count", cpuCount);
  r.text("cpu_model", cpuModel);
  r.number("cpu_mhz", cpuMHz);
  r.unsignedInt("memory_total_bytes", memoryTotal);
  r.unsignedInt("memory_used_bytes", memoryUsed);
  r.unsignedInt("memory_free_bytes", memoryFree);
  r.number("load_avg_1", load1);
  r.number("load_avg_5", load5);
  r.number("load_avg_15", load15);
  r.integer("uptime_seconds", uptime);
  r.integer("boot_time", bootTime);
  r.text("agent_version", agentVersion);
  r.text("agent_kind", agentKind);
  r.text("distro", distro);
  r.text("virt_type", virtType);
  r.text("timezone", timezone);
  r.text("primary_ip", primaryIP);
  r.text("primary_interface", primaryInterface);
  r.text("selinux_mode", selinuxMode);
  r.text("apparmor", apparmor);
  r.text("bpf_lsm", bpfLSM);
  r.text("container_runtime", containerRuntime);
  r.unsignedInt("disk_total_bytes", diskTotal);
  r.unsignedInt("disk_free_bytes", diskFree);
}

// ordered_json keeps the order of insertion, so moving an assignment changes the stored text.
std::string AgentHostInfo::encode() const {
  ordered_json j;
  j["hostname"] = hostname;
  j["os"] = os;
  j["os_version"] = osVersion;
  j["kernel_name"] = kernelName;
  j["kernel_release"] = kernelRelease;
  j["arch"] = arch;
  j["cpu_count"] = cpuCount;
  if (!cpuModel.empty()) j["cpu_model"] = cpuModel;
  if (cpuMHz != 0) j["cpu_mhz"] = cpuMHz;
  j["memory_total_bytes"] = memoryTotal;
  if (memoryUsed) j["memory_used_bytes"] = memoryUsed;
  if (memoryFree) j["memory_free_bytes"] = memoryFree;
  if (load1 != 0) j["load_avg_1"] = load1;
  if (load5 != 0) j["load_avg_5"] = load5;
  if (load15 != 0) j["load_avg_15"] = load15;
  j["uptime_seconds"] = uptime;
  j["boot_time"] = bootTime;
  j["agent_version"] = agentVersion;
  j["agent_kind"] = agentKind;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("distro", distro);
  optional("virt_type", virtType);
  optional("timezone", timezone);
  optional("primary_ip", primaryIP);
  optional("primary_interface", primaryInterface);
  optional("selinux_mode", selinuxMode);
  optional("apparmor", apparmor);
  optional("bpf_lsm", bpfLSM);
  optional("container_runtime", containerRuntime);
  if (diskTotal) j["disk_total_bytes"] = diskTotal;
  if (diskFree) j["disk_free_bytes"] = diskFree;
  // The default handler throws on invalid UTF-8; replace writes U+FFFD instead, so a malformed
  // host name cannot make encoding fail.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

repository::AgentHostInfoRow AgentHostInfo::row() const {
  repository::AgentHostInfoRow row;
  row.Raw = encode();
  row.Hostname = hostname;
  row.OS = os;
  row.OSVersion = osVersion;
  row.Kernel = kernelRelease;
  row.Arch = arch;
  row.CPUCount = cpuCount;
  // A plain cast of a value above the int64 maximum would turn negative: 2^63 is stored as
  // 9223372036854775807. Raw keeps the full number.
  row.MemoryTotal = static_cast<int64_t>(std::min<uint64_t>(memoryTotal, std::numeric_limits<int64_t>::max()));
  row.VirtType = virtType;
  row.Version = agentVersion;
  row.Kind = agentKind;
  row.BootUnix = bootTime;
  return row;
}

}  // namespace quarn::api
