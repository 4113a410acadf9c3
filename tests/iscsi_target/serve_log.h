// The port a `chgr serve --listen 127.0.0.1:0` took, read from its log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace target_test {

// Waits up to five seconds for the server's "serving ... on 127.0.0.1:PORT"
// line; 0 when it did not come.
inline int waitForListeningPort(const std::filesystem::path& log) {
    const std::string marker = "(LUN 0) on 127.0.0.1:";
    for (int i = 0; i < 250; ++i) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        const auto at = s.find(marker);
        if (at != std::string::npos && s.find('\n', at) != std::string::npos) return std::stoi(s.substr(at + marker.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

}  // namespace target_test
