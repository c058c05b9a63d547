#pragma once
// An agent's desired-state document: what the server wants one host agent to enforce, stored
// whole in the agent's row. Every writer (the host API's changes, the write-back after a list
// read pruned expired entries, the ingest's hit-count rewrite) goes through changeState, which
// holds the agent's row locked from its read to its store, so writers never lose each other's
// entries.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/policy_pusher.h"
#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "ebpf/documents.h"
#include "ebpf/trace_events.h"

namespace quarn::repository {
class Repository;
}

namespace quarn::api {

// The trace configuration with the lists a client left out remembered, so they stay null.
struct TraceConfigState {
  ebpf::TraceConfigAPI Config;
  bool EventTypesSet = false;
  bool FilteredPIDsSet = false;
};

// An absent object or a null list leaves that part of the agent as it is; a present one, also
// an empty list, replaces it.
struct ebpfDesiredState {
  std::optional<ebpf::FullConfigAPI> Config;
  std::optional<std::vector<ebpf::BlocklistEntry>> Blocklist;
  std::optional<std::vector<ebpf::AllowlistEntry>> Allowlist;
  std::optional<std::vector<ebpf::CountryEntry>> GeoBlocked;
  std::optional<std::vector<ebpf::PortPolicyAPI>> PortPolicies;
  std::optional<ebpf::PortPolicyConfigAPI> PortPolicyConfig;
  std::optional<std::vector<ebpf::EgressBlocklistEntry>> EgressBlocklist;
  std::optional<TraceConfigState> TraceConfig;
};

// Keys in their fixed order; a list never set is null, an object never set is left out; entry
// times in UTC with nanoseconds.
std::string EncodeDesiredState(const ebpfDesiredState& s);
// The JSON texts of one list of entries and of a trace configuration, as the document holds them.
std::string EntriesJSON(const std::vector<ebpf::BlocklistEntry>& entries);
std::string TraceConfigJSON(const TraceConfigState& t);
// Text that does not read as the document gives an empty document, so the next change starts
// afresh.
ebpfDesiredState DecodeDesiredState(std::string_view text);

struct StateRead {
  ebpfDesiredState State;
  std::optional<Error> Err;  // the store's failure; State is then empty
};
// An unlocked read for answering; writers use changeState.
StateRead readState(repository::Repository& repo, const domain::Context& ctx, const std::string& agentID);

// Changes the document in place; returns false to store nothing.
using StateChange = std::function<bool(ebpfDesiredState&)>;

// Reads, changes and stores one agent's document with the row held locked throughout. After a
// store, the stored bytes are pushed to the agent on a background task when pusher is given
// (the ingest's rewrite passes none). The result is the document as it stands afterwards.
Result<ebpfDesiredState> changeState(repository::Repository& repo, const std::shared_ptr<GRPCPolicyPusher>& pusher,
                                     const domain::Context& ctx, const std::string& agentID,
                                     const std::string& projectID, const StateChange& change);

// Stores the whole document (under the same lock) and pushes it.
Status writeState(repository::Repository& repo, const std::shared_ptr<GRPCPolicyPusher>& pusher,
                  const domain::Context& ctx, const std::string& agentID, const std::string& projectID,
                  const ebpfDesiredState& doc);

// Entries whose "expires_at" lies strictly after now, in their order; none gives an empty list.
std::vector<ebpf::BlocklistEntry> prunedBlocklist(const std::optional<std::vector<ebpf::BlocklistEntry>>& list,
                                                  TimePoint now);
std::vector<ebpf::AllowlistEntry> prunedAllowlist(const std::optional<std::vector<ebpf::AllowlistEntry>>& list,
                                                  TimePoint now);
std::vector<ebpf::EgressBlocklistEntry> prunedEgressBlocklist(
    const std::optional<std::vector<ebpf::EgressBlocklistEntry>>& list, TimePoint now);

// An IP address, a CIDR block or a range "a-b" of two addresses; the message names the trimmed
// text.
Status validateIPEntry(std::string_view text);

}  // namespace quarn::api
