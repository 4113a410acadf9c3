// The routines behind the command table, grouped by file: the mtx commands,
// the rest of the miniport's requests, the simulated library's operator
// actions, and help.
#pragma once

#include "arguments.h"
#include "base/result.h"

namespace chgr {

// Declared only by name, which is enough for the references below. A file that uses the session's
// members includes session.h itself.
class Session;

// mtx_commands.cpp
host::Result<void> runStatus(Session&, const Step&);
// The step's arguments are read by position, and Step::text and Step::number throw
// std::out_of_range when one is absent, so the argument count must be settled before a routine is
// called.
host::Result<void> runLoad(Session&, const Step&);
host::Result<void> runUnload(Session&, const Step&);
host::Result<void> runTransfer(Session&, const Step&);
host::Result<void> runExchange(Session&, const Step&);
host::Result<void> runPosition(Session&, const Step&);
host::Result<void> runInventory(Session&, const Step&);
host::Result<void> runInquiry(Session&, const Step&);
host::Result<void> runFirst(Session&, const Step&);
host::Result<void> runLast(Session&, const Step&);
host::Result<void> runNext(Session&, const Step&);
host::Result<void> runPrevious(Session&, const Step&);
host::Result<void> runEject(Session&, const Step&);

// miniport_commands.cpp
host::Result<void> runParams(Session&, const Step&);
host::Result<void> runProduct(Session&, const Step&);
host::Result<void> runReady(Session&, const Step&);
host::Result<void> runLock(Session&, const Step&);
host::Result<void> runUnlock(Session&, const Step&);
host::Result<void> runOpen(Session&, const Step&);
host::Result<void> runClose(Session&, const Step&);
host::Result<void> runSelftest(Session&, const Step&);
host::Result<void> runElements(Session&, const Step&);

// sim_commands.cpp
host::Result<void> runSimCreate(Session&, const Step&);
// Expects the port's Storage Element number and then the label.
host::Result<void> runSimImport(Session&, const Step&);
host::Result<void> runSimExport(Session&, const Step&);
host::Result<void> runSimShow(Session&, const Step&);
// Expects a single argument, either a fault rule or the word clear.
host::Result<void> runSimFault(Session&, const Step&);
host::Result<void> runSimLayout(Session&, const Step&);
host::Result<void> runSimPowerCycle(Session&, const Step&);

// serve_command.cpp
host::Result<void> runServe(Session&, const Step&);

// help.cpp
host::Result<void> runHelp(Session&, const Step&);
host::Result<void> runVersion(Session&, const Step&);
// Returns the text instead of printing it, which leaves the choice of output stream to the caller;
// runHelp sends it through the session.
std::string usageText();

}  // namespace chgr
