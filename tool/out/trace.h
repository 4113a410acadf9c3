// --trace: each attempt of each command the class driver sent for the
// miniport, and each request chgr made, on standard error.
#pragma once

#include <mcd.h>

#include <string>

#include "host/class_driver.h"

namespace chgr {

std::string traceEvent(const host::TraceEvent& event);
std::string traceRequest(const char* what, ULONG code);
std::string traceAnswer(NTSTATUS status, ULONG_PTR information);

}  // namespace chgr
