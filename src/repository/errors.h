#pragma once
// Causes that callers of the stores test for. Store errors carry them in Error::code, which
// Wrap keeps, so a handler can answer 404 or 409 whatever wrapped the error on the way.
#include <string_view>

#include "common/error.h"

namespace quarn::repository {

inline constexpr std::string_view kNoRowsCode = "no-rows";
inline constexpr std::string_view kUniqueViolationCode = "23505";  // SQLSTATE
inline constexpr std::string_view kDeadlineCode = "deadline";
inline constexpr std::string_view kCanceledCode = "canceled";
// An invitation that is used, expired or gone by the time it is consumed.
inline constexpr std::string_view kInviteClosedCode = "invite-closed";
// A change that would leave a project without an owner.
inline constexpr std::string_view kLastOwnerCode = "last-owner";
// A new agent name on a host that has as many agents as a host may have.
inline constexpr std::string_view kAgentLimitCode = "agent-limit";

// The distinguished error of a single-row read that finds no row.
Error NoRowsError();

inline bool IsNoRows(const Error& e) { return e.code == kNoRowsCode; }
inline bool IsUniqueViolation(const Error& e) { return e.code == kUniqueViolationCode; }
// The work ran out of time or was cancelled through its context.
inline bool IsContextDone(const Error& e) { return e.code == kDeadlineCode || e.code == kCanceledCode; }

// The SQLSTATE of a server error, empty when the error did not come from the server.
std::string_view SQLState(const Error& e);

}  // namespace quarn::repository
