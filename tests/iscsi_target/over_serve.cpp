/*
 * Reaches simulated libraries over iSCSI by running a chgr serve child for each state file.
 * servedUrl() looks the file up in a table shared by the whole process and forks a server when
 * there is no entry, then builds the URL from the port kept there. stopServers() ends and reaps
 * the children and clears the table, so a later servedUrl() starts afresh.
 */
#include "over_serve.h"

#include "serve_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace chgr_test {
namespace {

struct Server {
    pid_t pid = 0;
    int port = 0;
    std::filesystem::path log;
};

std::map<std::string, Server>& servers() {
    static std::map<std::string, Server> all;
    return all;
}

}  // namespace

std::string servedUrl(const std::filesystem::path& stateFile) {
    // The absolute path is the key, so two relative spellings from different directories do not
    // share an entry by accident.
    const std::string key = std::filesystem::absolute(stateFile).string();
    auto found = servers().find(key);
    if (found == servers().end()) {
        Server server;
        char pattern[] = "/tmp/chgr-over-serve-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) ::close(fd);
        server.log = pattern;
        server.pid = ::fork();
        if (server.pid == 0) {
            const int out = ::open(pattern, O_WRONLY | O_APPEND);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string device = "sim:" + key;
            ::execl(CHGR_PATH, CHGR_PATH, "-f", device.c_str(), "serve", "--listen", "127.0.0.1:0", nullptr);
            ::_exit(127);
        }
        server.port = target_test::waitForListeningPort(server.log);
        found = servers().emplace(key, server).first;
    }
    return "iscsi://127.0.0.1:" + std::to_string(found->second.port) + "/iqn.2026-12.org.chgr:library/0";
}

void stopServers() {
    for (auto& [file, server] : servers()) {
        ::kill(server.pid, SIGTERM);
        int status = 0;
        ::waitpid(server.pid, &status, 0);
        std::filesystem::remove(server.log);
    }
    servers().clear();
}

std::string renamed(std::string text, const std::string& url, const std::string& name) {
    // The search goes on behind the inserted name, so a name that contains the URL cannot loop.
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + name.size())) {
        text.replace(at, url.size(), name);
    }
    return text;
}

}  // namespace chgr_test
