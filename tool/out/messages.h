// What a status code means to a person, in one line, and mtx's
// request-sense report of a device's fixed-format sense data.
#pragma once

#include <mcd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace chgr {

// "what happened; what to do (status 0x........)". One table for every
// status a request can end with.
std::string statusMessage(NTSTATUS status);

// A command the library refused by its operation code (ILLEGAL REQUEST,
// ASC 20h): it does not implement it.
std::string unsupportedCommandMessage(NTSTATUS status);

// The transport's own line for a library it could not reach or that did not
// answer in time (naming the portal or the node), with the status.
std::string transportFailureMessage(const std::string& line, NTSTATUS status);

// What a status says happened, without the advice ("the library did not
// answer in time").
std::string statusWhat(NTSTATUS status);

// A command that moves the library was sent and its answer lost (REASON):
// whether it was carried out is unknown.
std::string unknownOutcomeMessage(const std::string& command, const std::string& reason, NTSTATUS status);

// A short name for a status, for --trace and JSON ("STATUS_SUCCESS", ...).
std::string statusName(NTSTATUS status);

// The lines of mtx's request-sense report, each ending in a newline.
std::string senseReport(std::span<const std::uint8_t> sense);

std::string senseKeyName(std::uint8_t key);

// mtx's own failure lines ("MOVE MEDIUM from Element Address ... Failed"),
// which chgr prints without a command context, after "chgr: " as every line.
bool isMtxFailureLine(const std::string& message);

}  // namespace chgr
