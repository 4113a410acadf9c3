/*
 * Runs a private tgtd on the loopback address with a tape library built to a given shape. start
 * finds the programs, makes a temporary directory and then goes through launch, build and
 * applyMoves in that order, passing on the first error. The steps share the control number, which
 * picks the tgtd that tgtadm talks to, the port and the pid; build also sets the LUN that the
 * changer's URL needs. The destructor calls stop, so a start that fails halfway is cleaned up as
 * well.
 */
#include "tgt_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "devices/iscsi_device.h"
#include "process.h"

namespace transports_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that nothing listens on right now, chosen by the kernel.
int freePort() {
    // Binding to port 0 makes the kernel choose, and getsockname reads the choice back; 0 means
    // failure.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A completed connect is enough: the kernel accepts it as soon as a program listens, and
    // nothing is sent.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// tgtd keeps its control socket at /var/run/tgtd/socket.N; a number whose
// socket exists belongs to another tgtd (or a dead one), so it is skipped.
int freeControlNumber(std::mt19937& random) {
    // tgtd takes control numbers up to 32767.
    std::uniform_int_distribution<int> pick(10000, 32767);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = pick(random);
        std::error_code ignored;
        // With an error code exists does not throw; a path that cannot be examined counts as free.
        if (!fs::exists("/var/run/tgtd/socket." + std::to_string(n), ignored)) return n;
    }
    return pick(random);
}

std::string firstLine(const std::string& text) {
    const auto end = text.find('\n');
    // Without a newline end is npos, and substr then returns the whole text.
    return text.substr(0, end);
}

}  // namespace

std::string TgtTarget::unavailableReason() {
    if (geteuid() != 0) return "tgtd needs root; run the transport tests as root";
    for (const char* program : {"tgtd", "tgtadm", "tgtimg"}) {
        if (findProgram(program).empty()) {
            return std::string(program) + " not found; install Debian's tgt package";
        }
    }
    return {};
}

base::Result<std::unique_ptr<TgtTarget>> TgtTarget::start(const TgtLibraryShape& shape) {
    if (auto reason = unavailableReason(); !reason.empty()) return base::Error{reason};
    // Owned from the start: on an early return below, the destructor stops what is running and
    // removes the directory.
    std::unique_ptr<TgtTarget> target(new TgtTarget);
    target->tgtd_ = findProgram("tgtd");
    target->tgtadm_ = findProgram("tgtadm");
    target->tgtimg_ = findProgram("tgtimg");
    std::string pattern = (fs::temp_directory_path() / "chgr-tgt-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return base::Error{"cannot make a temporary directory"};
    target->directory_ = pattern;
    target->mediaHome_ = pattern + "/media";
    fs::create_directory(target->mediaHome_);
    if (auto launched = target->launch(); !launched) return launched.error();
    if (auto built = target->build(shape); !built) return built.error();
    if (auto moved = target->applyMoves(shape); !moved) return moved.error();
    return target;
}

// Another test's tgtd may take the port or the control number between our
// choice and tgtd's bind: a few fresh choices make that harmless.
base::Result<void> TgtTarget::launch() {
    std::mt19937 random(std::random_device{}());
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
        controlNumber_ = freeControlNumber(random);
        port_ = freePort();
        log = directory_ + "/tgtd." + std::to_string(attempt) + ".log";
        // -f keeps tgtd in the foreground, so the spawned pid is that of tgtd and can be watched
        // and killed.
        pid_ = spawn({tgtd_, "-f", "-C", std::to_string(controlNumber_), "--iscsi",
                      "portal=127.0.0.1:" + std::to_string(port_)},
                     log);
        if (pid_ < 0) return base::Error{"cannot start tgtd"};
        // Up to 100 rounds with a 50 ms pause, so about 5 s unless tgtd ends earlier; the tgtadm
        // calls add their own time.
        for (int wait = 0; wait < 100; ++wait) {
            if (reapIfDone(pid_)) break;
            const auto show = run({tgtadm_, "-C", std::to_string(controlNumber_), "--op", "show", "--mode", "sys"},
                                  {.timeout = 5s});
            // Both are needed: the answer to tgtadm shows that the control socket works, the
            // connect that the iSCSI portal does.
            if (show.exitCode == 0 && listening(port_)) {
                startedPid_ = pid_;
                return {};
            }
            std::this_thread::sleep_for(50ms);
        }
        // No grace: this tgtd is given up, and the next attempt uses a new number, port and log.
        endProcess(pid_, 0ms);
        pid_ = -1;
    }
    // log names the file of the last attempt, whose last non-empty line becomes the error.
    std::ifstream in(log);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return base::Error{"tgtd did not come up: " + last};
}

base::Result<void> TgtTarget::admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv{tgtadm_, "-C", std::to_string(controlNumber_), "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run(argv, {.timeout = 10s});
    if (result.exitCode != 0) {
        std::string command;
        for (const auto& arg : args) command += " " + arg;
        return base::Error{"tgtadm" + command + ": " + firstLine(result.all())};
    }
    return {};
}

base::Result<void> TgtTarget::makeImage(const std::string& label, const std::string& file, const char* type) {
    const auto result = run({tgtimg_, "--op", "new", "--device-type", "tape", "--barcode", label, "--size", "1",
                             "--type", type, "--file", file},
                            {.timeout = 10s});
    if (result.exitCode != 0) return base::Error{"tgtimg " + file + ": " + firstLine(result.all())};
    return {};
}

base::Result<void> TgtTarget::build(const TgtLibraryShape& shape) {
    const auto lun = [](int n) { return std::to_string(n); };
    const auto range = [](int type, const TgtRange& r) {
        return "element_type=" + std::to_string(type) + ",start_address=" + std::to_string(r.first) +
               ",quantity=" + std::to_string(r.count);
    };
    if (auto made = admin({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", kTargetName}); !made) {
        return made;
    }
    // Tells stop that there is a target to delete before tgtd can be asked to leave.
    targetCreated_ = true;

    // An empty tape drive still needs a backing store.
    const auto blank = directory_ + "/no-tape";
    if (auto made = makeImage("", blank, "clean"); !made) return made;
    for (int drive = 1; drive <= shape.drives.count; ++drive) {
        if (auto made = admin({"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", lun(drive),
                               "--backing-store", blank, "--device-type=tape"});
            !made) {
            return made;
        }
        if (auto offline = admin({"--mode", "logicalunit", "--op", "update", "--tid", "1", "--lun", lun(drive),
                                  "--params", "online=0"});
            !offline) {
            return offline;
        }
    }

    // Drives take the LUNs from 1 up, as tgt uses LUN 0 for its own controller, and the changer
    // follows: with two drives it is LUN 3.
    changerLun_ = shape.drives.count + 1;
    const auto store = directory_ + "/changer";
    {
        // The inner block closes the stream, so the 1024 bytes are in the file before tgtd is told
        // to use it.
        std::ofstream zeros(store, std::ios::binary);
        const std::array<char, 1024> block{};
        zeros.write(block.data(), block.size());
    }
    if (auto made = admin({"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", lun(changerLun_),
                           "--backing-store", store, "--device-type=changer"});
        !made) {
        return made;
    }
    const auto update = [&](const std::string& params) {
        return admin({"--mode", "logicalunit", "--op", "update", "--tid", "1", "--lun", lun(changerLun_), "--params",
                      params});
    };
    // Sent one by one in this order: the element ranges go in before the entries that name an
    // address within them, and media_home before the barcodes whose images lie there.
    std::vector<std::string> settings{
        "vendor_id=" + shape.vendor,
        "product_id=" + shape.product,
        "media_home=" + mediaHome_,
        range(1, shape.transport),
        range(4, shape.drives),
    };
    // Ties each drive element to its LUN: with drives from 500, element 500 is LUN 1 and 501 is
    // LUN 2.
    for (int drive = 0; drive < shape.drives.count; ++drive) {
        settings.push_back("element_type=4,address=" + std::to_string(shape.drives.first + drive) +
                           ",tid=1,lun=" + lun(drive + 1));
    }
    if (shape.ports.count != 0) settings.push_back(range(3, shape.ports));
    settings.push_back(range(2, shape.slots));
    for (const auto& [address, label] : shape.cartridges) {
        // Import/export ports are type 3, slots type 2. With four ports from 10, addresses 10 to
        // 13 are ports and 1000 is a slot; with no ports the range is empty and the type is 2.
        const int type = address >= shape.ports.first && address < shape.ports.first + shape.ports.count ? 3 : 2;
        // The image has the label as its file name and is made before the update that places its
        // barcode.
        if (auto made = makeImage(label, mediaHome_ + "/" + label, "data"); !made) return made;
        settings.push_back("element_type=" + std::to_string(type) + ",address=" + std::to_string(address) +
                           ",barcode=" + label);
    }
    for (const auto& params : settings) {
        if (auto done = update(params); !done) return done;
    }
    // Initiators are let in last, once the library is complete.
    return admin({"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "ALL"});
}

// The moves go through a session of their own, which takes the power-on unit
// attention first: a later login gets a fresh one.
base::Result<void> TgtTarget::applyMoves(const TgtLibraryShape& shape) {
    if (shape.moves.empty()) return {};
    auto device = devices::IscsiDevice::connect(changerUrl(), {});
    if (!device) return device.error();
    // Six zero bytes are TEST UNIT READY. Its answer is dropped, as the command is there to draw
    // the attention; otherwise the first move would get it.
    std::array<std::uint8_t, 6> testUnitReady{};
    (void)(*device)->execute({.cdb = testUnitReady, .timeoutSeconds = 10});
    for (const auto& [source, destination] : shape.moves) {
        const std::array<std::uint8_t, 12> move{0xA5, 0, 0, static_cast<std::uint8_t>(shape.transport.first),
                                                static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source),
                                                static_cast<std::uint8_t>(destination >> 8),
                                                static_cast<std::uint8_t>(destination), 0, 0, 0, 0};
        const auto reply = (*device)->execute({.cdb = move, .timeoutSeconds = 30});
        // Both are checked: a command can complete at the transport and still be refused by its
        // status. The first refusal ends the sequence, as later moves may build on it.
        if (reply.outcome != base::ScsiReply::Outcome::Completed || reply.status != base::kScsiGood) {
            return base::Error{"tgt refused MOVE MEDIUM " + std::to_string(source) + " -> " +
                               std::to_string(destination)};
        }
    }
    return {};
}

base::Result<void> TgtTarget::requireChap(const std::string& user, const std::string& password) {
    // The account has to exist before it can be bound to the target.
    if (auto made = admin({"--mode", "account", "--op", "new", "--user", user, "--password", password}); !made) {
        return made;
    }
    return admin({"--mode", "account", "--op", "bind", "--tid", "1", "--user", user});
}

std::string TgtTarget::url(int lun) const {
    return "iscsi://" + portal() + "/" + kTargetName + "/" + std::to_string(lun);
}

std::string TgtTarget::urlWithCredentials(const std::string& user, const std::string& password) const {
    // The percent sign separates user and password in libiscsi's URL form.
    return "iscsi://" + user + "%" + password + "@" + portal() + "/" + kTargetName + "/" + std::to_string(changerLun_);
}

bool TgtTarget::running() const { return pid_ > 0 && !reapIfDone(pid_); }

// tgtd leaves on "delete --mode system" only once it has no targets.
void TgtTarget::stop() {
    // pid_ becomes -1 and directory_ empty in here, so a second call, such as the destructor's
    // after an explicit stop, does nothing.
    if (pid_ > 0) {
        // A failure is ignored, since endProcess kills a tgtd that is still there after 3 s.
        if (targetCreated_) (void)admin({"--mode", "target", "--op", "delete", "--force", "--tid", "1"});
        (void)run({tgtadm_, "-C", std::to_string(controlNumber_), "--op", "delete", "--mode", "system"}, {.timeout = 5s});
        endProcess(pid_, 3s);
        pid_ = -1;
        std::error_code ignored;
        // Frees the control number for freeControlNumber, which passes over numbers whose socket
        // file exists.
        fs::remove("/var/run/tgtd/socket." + std::to_string(controlNumber_), ignored);
        fs::remove("/var/run/tgtd/socket." + std::to_string(controlNumber_) + ".lock", ignored);
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        directory_.clear();
    }
}

TgtTarget::~TgtTarget() { stop(); }

}  // namespace transports_test
