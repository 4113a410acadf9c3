// The one way out of chgr: everything it prints, on standard output and on
// standard error (messages, traces, JSON), is written here, so no password
// reaches either, and a lost write is noticed rather than ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chgr {

// A process started with one of descriptors 0-2 closed would hand that
// number to the first file or socket it opens, and its messages would land
// there. Each closed one is opened onto /dev/null. First thing in main.
void openStandardDescriptors();

// Standard output; a failed write is kept for writeFailure().
void printOut(std::string_view text);
// Standard error.
void printErr(std::string_view text);
// One line on standard error, PREFIX then MESSAGE, with any control
// character left in the message escaped so the line stays one line.
void printLine(std::string_view prefix, std::string_view message);
// chgr's one line for a failure, "chgr: MESSAGE".
void printFailure(std::string_view message);

// Flushes standard output: the line that says the output was lost, when a
// write to it failed (now or earlier), else nothing.
std::optional<std::string> flushOut();

// The environment's secrets ($CHGR_ISCSI_PASSWORD, $CHGR_SERVE_PASSWORD),
// read once, into the run's registry (base::Secrets): from then on no output
// shows them. First thing in main, after openStandardDescriptors.
void keepSecretsOfEnvironment();

// TEXT as it may be shown: every word with an '@' without its password, and
// every secret of the run's registry (the environment's, the URL's, a
// file's), at any length, nowhere.
std::string withoutSecrets(std::string_view text);

// A secret read from elsewhere than the environment (a file), to be masked
// in all output from now on as the environment's are. Before any thread
// that prints starts.
void keepOutOfOutput(std::string secret);

}  // namespace chgr
