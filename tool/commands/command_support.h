// What every command routine needs: its context for messages and the
// library's changer.
#pragma once

#include <string>

#include "changer.h"
#include "base/result.h"
#include "step.h"

namespace chgr {

class Session;

// "load 5 0": the command as typed, to start its messages.
std::string context(const Step& step);
base::Error failed(const Step& step, const std::string& message);
// The step's --NAME as given, or nullptr when it was left out.
const Argument* option(const Step& step, const std::string& name);
base::Result<Changer*> changerFor(Session& session, const Step& step);
// A library that refuses to report labels refuses the request as a whole:
// the message then suggests `retry` (the same command after nobarcode).
std::string withLabelHint(const Step& step, const base::Error& error, const std::string& retry);

}  // namespace chgr
