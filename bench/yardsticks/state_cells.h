// The yardsticks' reading of a simulated library's state file: only what a
// status report needs, each element's cartridge, label and source, through
// simdjson's On-Demand parser. A yardstick does the least work any program
// must do for the same output, so it models the common library only and
// refuses a state it does not model (an element made inaccessible, an
// exception set by hand, a library without a bar-code reader, a drive
// without identifiers) rather than print something chgr would not.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace yardstick {

enum class Kind { Transport, Slot, Port, Drive, None };

struct Cell {
    bool full = false;
    std::string_view label;  // empty: none; a view into the parser's strings
    std::uint32_t source = kNoSource;
    static constexpr std::uint32_t kNoSource = 0xFFFFFFFF;
};

struct DriveIdentity {
    std::string_view vendor, product, serial;
};

struct Range {
    std::uint32_t first = 0, count = 0;
    bool holds(std::uint64_t address) const { return address >= first && address - first < count; }
};

struct Library {
    Range transports, slots, ports, drives;
    std::vector<Cell> slotCells, portCells, driveCells;
    std::vector<DriveIdentity> identities;

    // An element address as (kind, index within its kind).
    std::pair<Kind, std::uint32_t> locate(std::uint64_t address) const;
    // The mtx storage number (slots from 1, then ports) of a source address; 0 when none.
    std::uint32_t storageNumber(std::uint32_t address) const;
};

// Reads PATH into `library`; the views stay valid while `parser` and `text`
// live. On failure, a one-line reason.
bool readState(const char* path, simdjson::padded_string& text, simdjson::ondemand::parser& parser,
               Library& library, std::string& error);

// A yardstick's input: the state file named by its one argument, read.
struct State {
    simdjson::padded_string text;
    simdjson::ondemand::parser parser;
    Library library;
    // 0 when read; else the exit status, the reason said on standard error.
    int open(const char* program, int argc, char** argv);
};

// Output through one buffer, written out in large pieces.
class Out {
public:
    Out();
    ~Out();
    void put(std::string_view text) {
        if (used_ + text.size() > sizeof buffer_) flush();
        if (text.size() > sizeof buffer_) return spill(text);
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void number(std::uint64_t value);
    // The label padded with spaces to the 32 bytes of a volume tag.
    void paddedLabel(std::string_view label);
    bool flush();

private:
    void spill(std::string_view text);
    char buffer_[1 << 16];
    std::size_t used_ = 0;
    bool failed_ = false;
};

}  // namespace yardstick
