// chgr serve: the simulated library as an iSCSI medium changer (LUN 0) for
// any initiator, until SIGINT or SIGTERM.
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command_support.h"
#include "device.h"
#include "echo.h"
#include "format.h"
#include "handlers.h"
#include "session.h"
#ifdef CHGR_HAVE_TARGET
#include "target/server.h"
#endif

namespace chgr {

#ifdef CHGR_HAVE_TARGET
namespace {

// iqn., eui. or naa. names of printable characters, at most 223 bytes
// (RFC 3720 3.2.6).
bool iscsiName(const std::string& name) {
    if (name.size() < 5 || name.size() > 223) return false;
    if (name.rfind("iqn.", 0) != 0 && name.rfind("eui.", 0) != 0 && name.rfind("naa.", 0) != 0) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

host::Result<std::vector<std::string>> allowList(const Step& step) {
    std::vector<std::string> names;
    const Argument* allow = option(step, "allow");
    if (!allow) return names;
    std::string rest = allow->text;
    while (!rest.empty() || names.empty()) {
        const auto comma = rest.find(',');
        std::string name = rest.substr(0, comma);
        if (!iscsiName(name)) {
            return failed(step, "--allow " + target::quoted(name) + " is not an iSCSI initiator name (iqn.YYYY-MM.domain:name)");
        }
        names.push_back(name);
        if (comma == std::string::npos) break;
        rest = rest.substr(comma + 1);
    }
    return names;
}

host::Result<target::ServeOptions> serveOptions(const Step& step) {
    target::ServeOptions options;
    if (const Argument* listen = option(step, "listen")) options.listen = listen->text;
    if (const Argument* name = option(step, "target")) {
        if (!iscsiName(name->text)) {
            return failed(step, "--target " + target::quoted(name->text) +
                                    " is not an iSCSI name; give one like iqn.2026-12.org.example:library");
        }
        options.settings.targetName = name->text;
    }
    auto allowed = allowList(step);
    if (!allowed) return allowed.error();
    options.settings.allowed = std::move(allowed.value());
    if (const Argument* timeout = option(step, "timeout")) {
        if (timeout->number < 1 || timeout->number > 3600) {
            return failed(step, "--timeout takes 1 to 3600 seconds");
        }
        options.timeout = std::chrono::seconds(timeout->number);
    }
    if (const Argument* most = option(step, "max-connections")) {
        if (most->number < 1 || most->number > 65535) return failed(step, "--max-connections takes 1 to 65535");
        options.maxConnections = static_cast<std::size_t>(most->number);
    }
    const char* password = std::getenv("CHGR_SERVE_PASSWORD");
    const bool hasPassword = password != nullptr && *password != '\0';
    if (const Argument* user = option(step, "chap-user")) {
        if (user->text.empty()) return failed(step, "--chap-user needs a user name");
        if (!hasPassword) {
            return failed(step, "--chap-user needs the CHAP secret in $CHGR_SERVE_PASSWORD (never on the command line)");
        }
        if (std::string(password).size() < target::kMinChapSecretLength) {
            return failed(step, "the CHAP secret in $CHGR_SERVE_PASSWORD is shorter than 12 characters, which a "
                                "captured login gives away; choose a longer one");
        }
        options.settings.chap = target::ChapAccount{user->text, password};
    } else if (hasPassword) {
        return failed(step, "$CHGR_SERVE_PASSWORD is set but --chap-user is not; give the CHAP user, or unset it");
    }
    // Its lines name initiators and what they sent: text from the network.
    options.log = [](const std::string& line) { printLine("chgr serve: ", line); };
    return options;
}

// One more library to serve, as --libraries names it: its state file and
// its target's name.
struct MoreLibrary {
    std::filesystem::path stateFile;
    std::string targetName;
};

// The name a library's target takes from its file: our prefix and the file's
// stem in the characters an iSCSI name keeps (RFC 3722: lower case letters,
// digits, '-', '.').
std::string targetNameFor(const std::filesystem::path& stateFile) {
    std::string stem;
    for (unsigned char c : stateFile.stem().string()) {
        const char lower = static_cast<char>(std::tolower(c));
        const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '.';
        stem += kept ? lower : '-';
    }
    if (stem.empty()) stem = "library";
    return "iqn.2026-12.org.chgr:" + stem.substr(0, 150);
}

// --libraries PATH[=IQN],...: each a state file named as -f names one.
host::Result<std::vector<MoreLibrary>> moreLibraries(const Step& step) {
    std::vector<MoreLibrary> more;
    const Argument* given = option(step, "libraries");
    if (!given) return more;
    std::string rest = given->text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        std::string name;
        if (const auto equals = item.rfind('='); equals != std::string::npos && iscsiName(item.substr(equals + 1))) {
            name = item.substr(equals + 1);
            item = item.substr(0, equals);
        }
        auto resolved = resolveDevice(DeviceChoice{item, "--libraries", false, std::nullopt});
        if (!resolved) return resolved.error();
        if (resolved->kind != ResolvedDevice::Kind::Simulated) {
            return failed(step, "--libraries: " + chgr::quoted(item) + " is not a simulated library's state file");
        }
        more.push_back(MoreLibrary{resolved->stateFile, name.empty() ? targetNameFor(resolved->stateFile) : name});
    }
    return more;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Each library once, each name once (iSCSI names compare without case).
host::Result<void> checkDistinct(const Step& step, const std::vector<MoreLibrary>& all) {
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            std::error_code e1, e2;
            const auto a = std::filesystem::weakly_canonical(all[i].stateFile, e1);
            const auto b = std::filesystem::weakly_canonical(all[j].stateFile, e2);
            if (!e1 && !e2 && a == b) {
                return failed(step, chgr::quoted(all[i].stateFile.string()) + " is served twice; name each library once");
            }
            if (lowered(all[i].targetName) == lowered(all[j].targetName)) {
                return failed(step, "two libraries would both be the target " + target::quoted(all[i].targetName) +
                                        "; give one a name of its own (--libraries PATH=IQN)");
            }
        }
    }
    return {};
}

}  // namespace

host::Result<void> runServe(Session& session, const Step& step) {
    auto choice = chooseDevice(session.deviceFlag());
    if (!choice) return choice.error();
    auto resolved = resolveDevice(*choice);
    if (!resolved) return resolved.error();
    if (resolved->kind != ResolvedDevice::Kind::Simulated) {
        return failed(step, chgr::quoted(choice->name) +
                                " is not a simulated library; chgr serve serves a state file (sim:PATH, its path, or "
                                "the default)");
    }
    auto options = serveOptions(step);
    if (!options) return options.error();
    auto more = moreLibraries(step);
    if (!more) return more.error();
    std::vector<MoreLibrary> all{{resolved->stateFile, options->settings.targetName}};
    all.insert(all.end(), more->begin(), more->end());
    if (auto distinct = checkDistinct(step, all); !distinct) return distinct.error();
    // Each library its own target, its file locked and checked on its own.
    std::vector<std::unique_ptr<target::StateFileLibrary>> libraries;
    std::vector<target::ServedLibrary> served;
    for (const MoreLibrary& one : all) {
        libraries.push_back(std::make_unique<target::StateFileLibrary>(one.stateFile, options->log));
        if (auto checked = libraries.back()->check(); !checked) return checked.error();
        served.push_back(target::ServedLibrary{one.targetName, libraries.back().get()});
    }
    return target::serve(*options, std::move(served));
}

#else

host::Result<void> runServe(Session&, const Step& step) {
    return failed(step, "this chgr was built without the iSCSI target (Debian: libasio-dev, nettle-dev)");
}

#endif

}  // namespace chgr
