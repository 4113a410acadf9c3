// The tool's own suite once more over iSCSI: ToolTest::on() sends each
// command that talks to the library through a `chgr serve` of that state
// file (one per file, started on first use), and writes the simulated
// library's name back where chgr prints the URL, so the outputs compare as
// they stand. The sim subcommands still act on the file, as an operator at
// the library would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace chgr_test {

// The iSCSI URL that serves `stateFile`, starting its server when needed.
std::string servedUrl(const std::filesystem::path& stateFile);
// Ends every server started (a test's TearDown).
void stopServers();
// `text` with every `url` written as `name`.
std::string renamed(std::string text, const std::string& url, const std::string& name);

}  // namespace chgr_test
