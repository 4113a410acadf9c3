// Sends CDBs to a simulated library the way a host adapter would, and keeps
// what came back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/library.h"

namespace simtest {

// The sense accessors read fixed-format positions: key in byte 2, asc in 12, ascq in 13. They mean
// something only when the reply carries sense, so senseOf rules out the other outcomes before
// using them.
struct Answer {
    base::ScsiReply reply;
    std::vector<std::uint8_t> data;  // the bytes moved

    // Both parts are needed: the status byte says nothing about a command that never completed.
    bool good() const { return reply.outcome == base::ScsiReply::Outcome::Completed && reply.status == base::kScsiGood; }
    // The mask drops the flag bits that share byte 2 with the key.
    std::uint8_t key() const { return reply.sense[2] & 0x0F; }
    std::uint8_t asc() const { return reply.sense[12]; }
    std::uint8_t ascq() const { return reply.sense[13]; }
    // Big-endian, as SCSI fields are: bytes 10 00 read as 0x1000. at() throws on an answer too
    // short for the field instead of reading past its end.
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(data.at(at) << 8 | data.at(at + 1)); }
    std::uint32_t u24(std::size_t at) const { return std::uint32_t{data.at(at)} << 16 | u16(at + 1); }
    std::string text(std::size_t at, std::size_t n) const {
        // Unlike u16 and u24 this does no range check, so at + n must not exceed data.size().
        return std::string(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    }
};

// Sense as "key/asc/ascq" in hex, for readable expectations.
inline std::string senseOf(const Answer& a) {
    // The order matters: transport failures come before the status, and busy before the sense,
    // because only what is left after these is described by sense bytes.
    if (a.good()) return "good";
    if (a.reply.outcome == base::ScsiReply::Outcome::Unreachable) return "unreachable";
    if (a.reply.outcome == base::ScsiReply::Outcome::TimedOut) return "timed out";
    if (a.reply.status == base::kScsiBusy) return "busy";
    // The longest text is "F/FF/FF", 7 characters and the terminator, as key() never exceeds 0x0F.
    char text[16];
    std::snprintf(text, sizeof text, "%X/%02X/%02X", a.key(), a.asc(), a.ascq());
    return text;
}

// room sets both the buffer size and the direction: 0 sends a command without data. It is
// independent of the allocation length inside the CDB, which the caller encodes, so a test can
// offer 18 bytes and ask for 4.
inline Answer send(base::ScsiDevice& device, std::vector<std::uint8_t> cdb, std::size_t room = 0) {
    std::vector<std::uint8_t> buffer(room, 0xEE);
    base::ScsiCommand command;
    command.cdb = cdb;
    command.data = buffer;
    command.direction = room != 0 ? base::DataDirection::In : base::DataDirection::None;
    Answer a;
    a.reply = device.execute(command);
    EXPECT_LE(a.reply.bytesMoved, room);
    // Leaves just the bytes moved, so data.size() is the length of the answer. The clamp keeps a
    // device that claims more than room from growing the buffer with bytes it never wrote; the
    // check above has already recorded that as a failure.
    buffer.resize(std::min<std::size_t>(a.reply.bytesMoved, room));
    a.data = std::move(buffer);
    return a;
}

inline std::vector<std::uint8_t> be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// READ ELEMENT STATUS, 12 bytes.
inline std::vector<std::uint8_t> readElementStatusCdb(std::uint8_t type, std::uint16_t start, std::uint16_t count,
                                                      std::uint32_t allocation, bool voltag = false, bool dvcid = false) {
    // The element type shares byte 1 with the voltag bit, 0x10: type 2 with tags gives 0x12. The
    // allocation length has 24 bits, so 4096 becomes 00 10 00 and anything above 0xFFFFFF loses
    // its top byte.
    return {0xB8,
            static_cast<std::uint8_t>(type | (voltag ? 0x10 : 0)),
            static_cast<std::uint8_t>(start >> 8),
            static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(dvcid ? 0x01 : 0),
            static_cast<std::uint8_t>(allocation >> 16),
            static_cast<std::uint8_t>(allocation >> 8),
            static_cast<std::uint8_t>(allocation),
            0,
            0};
}

inline std::vector<std::uint8_t> moveCdb(std::uint16_t transport, std::uint16_t src, std::uint16_t dst, bool invert = false) {
    // MOVE MEDIUM: moveCdb(0, 0x1000, 0x0100) puts 10 00 in bytes 4 and 5 and 01 00 in bytes 6 and
    // 7. Invert is the lowest bit of byte 10.
    return {0xA5, 0, static_cast<std::uint8_t>(transport >> 8), static_cast<std::uint8_t>(transport),
            static_cast<std::uint8_t>(src >> 8), static_cast<std::uint8_t>(src), static_cast<std::uint8_t>(dst >> 8),
            static_cast<std::uint8_t>(dst), 0, 0, static_cast<std::uint8_t>(invert ? 1 : 0), 0};
}

inline std::vector<std::uint8_t> exchangeCdb(std::uint16_t transport, std::uint16_t src, std::uint16_t first,
                                             std::uint16_t second, std::uint8_t invert = 0) {
    // EXCHANGE MEDIUM: the cartridge in src goes to first, and the one that was there goes to
    // second. invert is passed through as a whole byte because each of the two destinations has
    // its own bit.
    return {0xA6, 0, static_cast<std::uint8_t>(transport >> 8), static_cast<std::uint8_t>(transport),
            static_cast<std::uint8_t>(src >> 8), static_cast<std::uint8_t>(src), static_cast<std::uint8_t>(first >> 8),
            static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second >> 8), static_cast<std::uint8_t>(second),
            invert, 0};
}

inline std::vector<std::uint8_t> testUnitReady() { return {0x00, 0, 0, 0, 0, 0}; }
// The page counts only when evpd is 1; with 0 the standard data is asked for and page should be 0.
inline std::vector<std::uint8_t> inquiryCdb(std::uint8_t evpd, std::uint8_t page, std::uint16_t allocation) {
    return {0x12, evpd, page, static_cast<std::uint8_t>(allocation >> 8), static_cast<std::uint8_t>(allocation), 0};
}

// A descriptor of a report: page and position, parsed for expectations.
struct Descriptor {
    std::uint8_t type = 0;
    std::uint16_t address = 0;
    std::uint8_t flags = 0;
    std::uint8_t asc = 0, ascq = 0;
    std::uint8_t sourceFlags = 0;
    // Meaningful only when svalid() is true.
    std::uint16_t source = 0;
    std::string tag;         // the 32 label bytes, trailing spaces removed ("" without tags)
    std::string identifier;  // the device identifier bytes ("" without)
    bool full() const { return (flags & 0x01) != 0; }
    bool svalid() const { return (sourceFlags & 0x80) != 0; }
};

// Walks the report by its own lengths: past the 8-byte report header, then page by page, each an
// 8-byte page header followed by descriptors of the length it gives. Forty tagged slots make one
// page with length 48 and bytes 1920.
inline std::vector<Descriptor> parseReport(const Answer& a) {
    std::vector<Descriptor> out;
    std::size_t at = 8;
    while (at + 8 <= a.data.size()) {
        const std::uint8_t type = a.data[at];
        const bool pvoltag = (a.data[at + 1] & 0x80) != 0;
        const std::size_t length = a.u16(at + 2);
        const std::size_t bytes = a.u24(at + 5);
        at += 8;
        // The second condition stops at the last whole descriptor when the answer was cut short of
        // what the page header announces.
        for (std::size_t end = at + bytes; at + length <= end && at + length <= a.data.size(); at += length) {
            Descriptor d;
            d.type = type;
            d.address = a.u16(at);
            d.flags = a.data[at + 2];
            d.asc = a.data[at + 4];
            d.ascq = a.data[at + 5];
            d.sourceFlags = a.data[at + 9];
            d.source = a.u16(at + 10);
            std::size_t id = at + 12;
            if (pvoltag) {
                // The loop below strips trailing zero bytes as well as spaces, so a zero-filled
                // label also reads as "".
                d.tag = a.text(at + 12, 32);
                while (!d.tag.empty() && (d.tag.back() == ' ' || d.tag.back() == '\0')) d.tag.pop_back();
                // The tag field is 36 bytes long: the 32 label bytes and 4 more that are skipped.
                id += 36;
            }
            // An identifier starts with a 4-byte header whose last byte is its length. With tags
            // it begins at offset 48, so a descriptor needs at least 52 bytes to have one; without
            // tags, 16.
            if (length >= id - at + 4) d.identifier = a.text(id + 4, a.data[id + 3]);
            out.push_back(d);
        }
        if (length == 0) break;
    }
    return out;
}

// A fresh directory under the test temp dir, removed afterwards.
class TempDir {
public:
    // Must be constructed while a test runs, as the name comes from the current test. The process
    // id keeps parallel runs apart, but two of these alive in one test would share a path and the
    // second would wipe the first.
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "chgr-sim-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                           std::to_string(::getpid());
        // Names of parameterized tests contain slashes, which would otherwise turn into nested
        // directories.
        for (char& c : name) c = c == '/' ? '_' : c;
        path_ = std::filesystem::temp_directory_path() / name;
        // A directory left by an earlier run that had the same process id must not leak its files
        // into this one.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as "", the
// same as an empty one.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content; the stream closes on return, so the text can be read back at once.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::unique_ptr<sim::Library> memoryLibrary(const sim::Shape& shape = sim::defaultShape(),
                                                   sim::OpenOptions options = {}) {
    auto library = sim::Library::inMemory(shape, options);
    // error() is asked for only when opening failed, hence the condition inside the message.
    EXPECT_TRUE(library.ok()) << (library.ok() ? "" : library.error().message);
    return std::move(library.value());
}

}  // namespace simtest
