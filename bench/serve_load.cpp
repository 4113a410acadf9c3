// Load on an iSCSI medium changer: N initiators, each in its own session,
// loop READ ELEMENT STATUS of the slots and MOVE MEDIUM between random
// slots for a given time. A session that drops (the target killed and
// restarted) logs in again. Prints the latency of every command kind (p50,
// p99), the commands per second, and what the library refused.
//
//   serve_load PORTAL TARGET-IQN INITIATORS SECONDS FIRST-SLOT SLOTS
//
// The yardstick of a move, the least work any target keeping the library on
// disk must do before its status: the state file written whole to a new
// file, flushed, renamed over the old one, and the directory flushed.
//
//   serve_load --save-floor STATE-FILE TIMES
#include <fcntl.h>
#include <iscsi/iscsi.h>
#include <unistd.h>
#include <iscsi/scsi-lowlevel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each initiator thread writes to its own Tally, so no lock is needed; main reads them after the
// threads are joined.
struct Tally {
    std::vector<double> statusMs;
    std::vector<double> moveMs;
    long refused = 0;    // CHECK CONDITION: source empty, destination full, unit attention
    long busy = 0;
    long lost = 0;       // no answer: the session dropped
    // Counts first logins too: 4 initiators and 6 logins mean 2 reconnections if each got in at
    // least once.
    long logins = 0;
};

// main fills this by position, so the order of the fields must match its initializer.
struct Settings {
    std::string portal;
    std::string target;
    int seconds = 60;
    unsigned firstSlot = 0x1000;
    unsigned slots = 2000;
};

// Returns a logged-in session that the caller must destroy, or null when the login failed, in
// which case the context is already freed.
iscsi_context* logIn(const Settings& s, int id) {
    // The id makes the initiator name distinct, so the target sees separate initiators rather than
    // one name logging in repeatedly.
    const std::string name = "iqn.2026-12.org.chgr:load-" + std::to_string(id);
    iscsi_context* iscsi = iscsi_create_context(name.c_str());
    iscsi_set_targetname(iscsi, s.target.c_str());
    iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE);
    // With automatic reconnection a dropped session would be hidden inside libiscsi; without it
    // the command fails, and initiator counts the loss and logs in again itself.
    iscsi_set_noautoreconnect(iscsi, 1);
    // In seconds: a target that stops answering holds a thread up for a bounded time.
    iscsi_set_timeout(iscsi, 10);
    if (iscsi_full_connect_sync(iscsi, s.portal.c_str(), 0) != 0) {
        iscsi_destroy_context(iscsi);
        return nullptr;
    }
    return iscsi;
}

// The status of one command, or -1 when no answer came.
int run(iscsi_context* iscsi, std::vector<unsigned char> cdb, int in) {
    // A command without data, such as the move, must be marked as having no transfer; `in` is the
    // number of bytes expected otherwise.
    scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), cdb.data(), in > 0 ? SCSI_XFER_READ : SCSI_XFER_NONE, in);
    scsi_task* done = iscsi_scsi_command_sync(iscsi, 0, task, nullptr);
    // libiscsi reports its own failures through status values beside the SCSI ones; these become
    // -1, so that CHECK CONDITION and BUSY still count as answers.
    const int status = done == nullptr || task->status == SCSI_STATUS_ERROR || task->status == SCSI_STATUS_CANCELLED ||
                               task->status == SCSI_STATUS_TIMEOUT
                           ? -1
                           : task->status;
    scsi_free_scsi_task(task);
    return status;
}

// Runs one thread's load until `end`. The time is checked between rounds only, so a round already
// begun is finished and may run past it.
void initiator(const Settings& s, int id, Clock::time_point end, Tally& tally) {
    // The seed depends on the id alone: the threads draw different slots, and a repeated run draws
    // the same sequences.
    std::mt19937 random(static_cast<unsigned>(id) * 7919u + 1);
    std::uniform_int_distribution<unsigned> slot(0, s.slots - 1);
    iscsi_context* iscsi = nullptr;
    // Room for both headers, 52 bytes for each slot and some to spare: 2000 slots give 16 + 104000
    // + 1024 = 105040 bytes.
    const unsigned allocation = 16 + s.slots * 52 + 1024;
    while (Clock::now() < end) {
        if (!iscsi) {
            iscsi = logIn(s, id);
            if (!iscsi) {
                // The pause keeps the thread from spinning on logins while the target is down.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            ++tally.logins;
        }
        const unsigned first = s.firstSlot;
        // 0x12 asks for volume tags (0x10) and storage elements (type 2). Numbers go high byte
        // first: an allocation of 105040 is sent as 01 9A 50.
        const std::vector<unsigned char> status{0xB8, 0x12, static_cast<unsigned char>(first >> 8),
                                                static_cast<unsigned char>(first), static_cast<unsigned char>(s.slots >> 8),
                                                static_cast<unsigned char>(s.slots), 0,
                                                static_cast<unsigned char>(allocation >> 16),
                                                static_cast<unsigned char>(allocation >> 8),
                                                static_cast<unsigned char>(allocation), 0, 0};
        const unsigned from = first + slot(random);
        // Drawn independently of `from`, with no look at what the slots hold, so moves from an
        // empty slot or to a full one are expected and end up in `refused`.
        const unsigned to = first + slot(random);
        // The transport address in bytes 2 and 3 stays zero, which selects the changer's default
        // transport.
        const std::vector<unsigned char> move{0xA5, 0, 0, 0, static_cast<unsigned char>(from >> 8),
                                              static_cast<unsigned char>(from), static_cast<unsigned char>(to >> 8),
                                              static_cast<unsigned char>(to), 0, 0, 0, 0};
        for (int kind = 0; kind < 2; ++kind) {
            const auto start = Clock::now();
            const int answer = kind == 0 ? run(iscsi, status, static_cast<int>(allocation)) : run(iscsi, move, 0);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (answer < 0) {
                // A lost command adds no latency sample. The session is dropped without a logout,
                // and the break skips a move that would have no session to run on.
                ++tally.lost;
                iscsi_destroy_context(iscsi);
                iscsi = nullptr;
                break;
            }
            (kind == 0 ? tally.statusMs : tally.moveMs).push_back(ms);
            // Refused and busy commands are also in the latency samples, since the target did
            // answer them.
            if (answer == SCSI_STATUS_CHECK_CONDITION) ++tally.refused;
            if (answer == SCSI_STATUS_BUSY) ++tally.busy;
        }
    }
    if (iscsi) {
        iscsi_logout_sync(iscsi);
        iscsi_destroy_context(iscsi);
    }
}


// Sorts the caller's vector in place and takes the element at p times the size, rounded down: of
// 10 values, p50 is index 5 and p99 index 9. An empty vector gives 0.
double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads the state file once, outside the timing, then times the saves on a copy beside it, so the
// state file itself is never written.
int saveFloor(const std::string& path, int times) {
    std::vector<char> bytes;
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return 1;
        char chunk[65536];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        ::close(fd);
    }
    const std::string copy = path + ".floor";
    // A bare file name leaves this empty, and the current directory is opened instead.
    const std::string directory = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        const int fd = ::open((copy + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A short write counts as a failure. The flush has to come before the rename, or after a
        // crash the new name could stand for data not yet on disk.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
            return 1;
        }
        ::close(fd);
        // The temporary file is in the same directory, so the rename replaces the old copy in one
        // step.
        if (::rename((copy + ".tmp").c_str(), copy.c_str()) != 0) return 1;
        const int dir = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(dir);
        ::close(dir);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ::unlink(copy.c_str());
    std::printf("yardstick, one durable save of the %zu-byte state file: p50 %.2f ms, p99 %.2f ms (%d saves)\n",
                bytes.size(), percentile(ms, 0.5), percentile(ms, 0.99), times);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--save-floor") return saveFloor(argv[2], std::atoi(argv[3]));
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s PORTAL TARGET-IQN INITIATORS SECONDS FIRST-SLOT SLOTS\n", argv[0]);
        return 2;
    }
    // Base 0 lets the slot numbers be given as 4096 or 0x1000.
    Settings s{argv[1], argv[2], std::atoi(argv[4]), static_cast<unsigned>(std::strtoul(argv[5], nullptr, 0)),
               static_cast<unsigned>(std::strtoul(argv[6], nullptr, 0))};
    const int count = std::atoi(argv[3]);
    // With no slots, the upper bound `slots - 1` in initiator would wrap around.
    if (count < 1 || s.seconds < 1 || s.slots < 2) return 2;
    // Sized before the threads start and not resized after, because each thread keeps a reference
    // to its element.
    std::vector<Tally> tallies(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(s.seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(initiator, std::cref(s), i, end, std::ref(tallies[static_cast<std::size_t>(i)]));
    for (auto& t : threads) t.join();
    // Taken after the joins, so the rate is over the time really spent, including rounds that ran
    // past `end`.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The samples are pooled before the percentiles are taken; percentiles of single threads could
    // not be combined into one.
    Tally all;
    for (Tally& t : tallies) {
        all.statusMs.insert(all.statusMs.end(), t.statusMs.begin(), t.statusMs.end());
        all.moveMs.insert(all.moveMs.end(), t.moveMs.begin(), t.moveMs.end());
        all.refused += t.refused;
        all.busy += t.busy;
        all.lost += t.lost;
        all.logins += t.logins;
    }
    const std::size_t commands = all.statusMs.size() + all.moveMs.size();
    std::printf("initiators %d, %.1f s, %zu commands answered, %.0f commands/s\n", count, seconds, commands,
                static_cast<double>(commands) / seconds);
    std::printf("READ ELEMENT STATUS (%u slots): %zu, p50 %.2f ms, p99 %.2f ms\n", s.slots, all.statusMs.size(),
                percentile(all.statusMs, 0.5), percentile(all.statusMs, 0.99));
    std::printf("MOVE MEDIUM: %zu, p50 %.2f ms, p99 %.2f ms\n", all.moveMs.size(), percentile(all.moveMs, 0.5),
                percentile(all.moveMs, 0.99));
    std::printf("refused (CHECK CONDITION) %ld, busy %ld, unanswered %ld, logins %ld\n", all.refused, all.busy,
                all.lost, all.logins);
    return 0;
}
