// The in-memory library: plain vectors of fixed-size records, so that a
// command touches no JSON and allocates nothing per element.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/untrusted_text.h"
#include "json_text.h"
#include "scsi/sense.h"
#include "sim/library.h"

namespace sim {

// A state file's name as a message quotes it: it is the user's text.
inline std::string shownPath(const std::filesystem::path& path) { return base::shownText(path.string()); }

inline constexpr std::array<ElementKind, 4> kAllKinds{ElementKind::Transport, ElementKind::Slot,
                                                      ElementKind::IePort, ElementKind::Drive};
inline constexpr std::size_t kindIndex(ElementKind kind) { return static_cast<std::size_t>(kind) - 1; }
std::string_view kindName(ElementKind kind);  // "transport", "slot", "ieport", "drive"

// One element, 16 bytes: a library has up to 65,535. Its label's bytes are
// kept with the state's others (LibraryState::labelBytes) and named here by
// place and length, so a cartridge moves as its label's place together with
// its flags.
struct Cell {
    std::uint32_t labelAt = 0;  // where the label starts in LibraryState::labelBytes
    std::uint8_t labelLength = 0;
    bool full = false;
    bool hasSource = false;
    bool inverted = false;
    bool imported = false;  // import/export ports: put there by the operator (IMPEXP)
    bool accessible = true;
    bool except = false;
    bool open = false;  // import/export ports: open to the operator
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::uint16_t source = 0;
};
static_assert(sizeof(Cell) == 16);

struct DriveIdentity {
    std::string vendor;   // at most 8
    std::string product;  // at most 16
    std::string serial;   // 10 or 12
    bool dvcid = true;    // the drive reports its identifier
};

struct Attention {
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    bool operator==(const Attention&) const = default;
};

// A unit attention's condition, queued without its key (UNIT ATTENTION).
constexpr Attention attentionOf(scsi::Sense condition) { return {condition.asc, condition.ascq}; }

struct Where {
    ElementKind kind;
    std::size_t index;
};

// Element state that a state file carries, without the lock and the per-run counters.
struct LibraryState {
    Identity identity;
    Layout layout;
    bool rotate = false;
    std::uint8_t storage = 0x0E;                         // page 1Fh byte 2: ST, I/E, DT usable as storage
    std::array<std::uint8_t, 4> moveFrom{0x0E, 0x0E, 0x0E, 0x0E};      // from MT, ST, I/E, DT
    std::array<std::uint8_t, 4> exchangeFrom{0x0E, 0x0E, 0x0E, 0x0E};  // from MT, ST, I/E, DT
    std::array<std::vector<Cell>, 4> cells;  // by kindIndex, element i at layout first + i
    std::vector<DriveIdentity> drives;       // one per drive element
    bool prevent = false;
    std::vector<Attention> attentions;  // queued, oldest first
    std::vector<FaultRule> faults;

    // The labels' bytes, one after another, each named by its cell; a label
    // set again takes its old place when it fits there. A vector, not a
    // string: its appends are made inline, once for every label read.
    std::vector<char> labelBytes;
    // The most label bytes kept: twice what every element's longest label
    // takes, so that dropping the replaced ones always frees at least half.
    static constexpr std::size_t kMostLabelBytes = 2 * kMaxElements * kMaxLabelLength;

    std::string_view labelOf(const Cell& c) const {
        return std::string_view(labelBytes.data(), labelBytes.size()).substr(c.labelAt, c.labelLength);
    }
    // TEXT is at most kMaxLabelLength bytes.
    void setLabel(Cell& c, std::string_view text) {
        const bool within = std::less_equal<const char*>()(labelBytes.data(), text.data()) &&
                            std::less<const char*>()(text.data(), labelBytes.data() + labelBytes.size());
        if (text.size() > c.labelLength && labelBytes.size() + text.size() <= kMostLabelBytes && !within) {
            c.labelAt = static_cast<std::uint32_t>(labelBytes.size());
            labelBytes.insert(labelBytes.end(), text.begin(), text.end());
            c.labelLength = static_cast<std::uint8_t>(text.size());
            return;
        }
        replaceLabel(c, text);
    }
    // In its old place, or (TEXT perhaps another cell's label) at the end
    // once the bytes of replaced labels are dropped.
    void replaceLabel(Cell& c, std::string_view text);

    // The element at ADDRESS, the types asked in kAllKinds' order; inline,
    // since reading a state file asks once for every cartridge.
    std::optional<Where> find(std::uint16_t address) const {
        const std::array<const Range*, 4> ranges{&layout.transport, &layout.slot, &layout.iePort, &layout.drive};
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const Range& r = *ranges[k];
            if (address >= r.first && std::uint32_t{address} < std::uint32_t{r.first} + r.count) {
                return Where{kAllKinds[k], static_cast<std::size_t>(address - r.first)};
            }
        }
        return std::nullopt;
    }
    Cell& cell(Where w) { return cells[kindIndex(w.kind)][w.index]; }
    const Cell& cell(Where w) const { return cells[kindIndex(w.kind)][w.index]; }
    std::uint16_t address(Where w) const {
        return static_cast<std::uint16_t>(layout.of(w.kind).first + w.index);
    }
    void queueAttention(Attention attention);
};

// Checks a layout: each range within 0..FFFFh, no two ranges overlapping, at
// most 65,535 elements. The message says what is wrong.
std::optional<std::string> layoutProblem(const Layout& layout);
// Every byte from 20h to 7Eh. Inline and eight bytes at a time: every label
// of a state file comes through here.
inline bool printableAscii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // A byte below 20h, at 7Fh or above sets its top bit in the word or
        // in one of these sums; a printable byte does not (a borrow or carry
        // across bytes comes only from one that is not, and at worst makes
        // the byte loop below look again).
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        const std::uint64_t belowSpace = word - 0x20 * kOnes;
        const std::uint64_t delete_ = word + kOnes;
        if (((belowSpace | delete_ | word) & 0x80 * kOnes) != 0) break;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A text that fits a fixed field of `width` bytes of printable ASCII.
std::optional<std::string> textProblem(std::string_view what, std::string_view text, std::size_t width);
std::optional<std::string> labelProblem(std::string_view label);

// Label pattern: one %d conversion with an optional zero-padded width, and %%.
std::optional<std::string> labelPatternProblem(std::string_view pattern);
std::string formatLabel(std::string_view pattern, std::uint32_t number);

LibraryState buildState(const Shape& shape);
// The identifier of the index-th drive (from 0) of a new library.
DriveIdentity defaultDrive(std::size_t index, const Shape& shape = {});

// Per-run counters of the fault rules.
struct FaultCounters {
    std::array<std::uint32_t, 256> perOpcode{};
    std::uint64_t commands = 0;
    std::uint64_t busyAnswered = 0;
};

// The state file's lock, held for the library's lifetime. A library in a
// directory this process cannot write is opened for reading without it:
// `unwritable` then says why, and nothing can be saved.
struct Lock {
    int fd = -1;
    std::string unwritable;
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();
};

// Which file a path names, and which version of it: every save writes a new
// file and renames it over the old one, so a file that is still the one
// read or saved has the same device, inode, size and modification time.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};
// Follows symbolic links, as the reader does; nothing when there is no such file.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

struct Library::Model {
    LibraryState state;
    std::filesystem::path name;  // as the user gave it
    std::filesystem::path path;  // the real file behind the name; empty: in memory only
    std::unique_ptr<Lock> lock;
    FaultCounters counters;
    bool powerOnPending = false;
    bool createMissing = true;  // a missing state file becomes the default library
    // The state file could not be written: the file keeps the last good state
    // and the library answers HARDWARE ERROR to everything from now on.
    bool broken = false;
    std::string brokenReason;
    // Why the state file cannot be written (empty: it can), found at open.
    std::string unwritable;
    std::optional<std::string> lastSaveError;
    // The state file as it was read or last saved; nothing when unknown.
    std::optional<FileIdentity> file;
    // The state holds a change the file does not: a unit attention delivered
    // while the file cannot be written, or a change refused for want of the lock.
    bool unsaved = false;

    ~Model();
    base::Result<void> save();  // no-op in memory
    bool writable() const { return unwritable.empty(); }
};

// The most a state file may hold. The largest file this library writes
// (65,535 elements, each a cartridge with a 32-byte label of quotes, which
// doubles in JSON, a source, both flags and an exception, and every element
// open and inaccessible, with the most attentions and fault rules) is under
// 12 MiB; the rest leaves room for a file edited by hand. A longer file is
// refused before it is read, so reading never needs more than a bounded
// amount of memory.
inline constexpr std::size_t kMaxStateFileBytes = 16u << 20;

// The "version" a state file carries; a file of another version is refused.
inline constexpr std::int64_t kStateFormatVersion = 1;

// The end of the line for a state file that could not be read for want of memory.
inline constexpr std::string_view kOutOfMemoryWhileReading =
    "out of memory while reading it; close other programs or raise the memory limit (ulimit -v), then retry";

// State file: reading, writing and locking.
base::Result<LibraryState> loadStateFile(const std::filesystem::path& path);
// Messages without the file name. The text is read by simdjson, which reads
// past its end: a json::Text has room for that, a view is copied into one.
// How cartridges are read: each in the form chgr writes, where it has that
// form, and by every rule otherwise (so that the rules name what is wrong);
// or every one by the rules alone. Both read the same: the tests and the
// state file fuzzer hold them to it.
enum class CartridgeReading { CommonFormFirst, RulesOnly };
base::Result<LibraryState> parseState(const json::Text& text,
                                      CartridgeReading reading = CartridgeReading::CommonFormFirst);
base::Result<LibraryState> parseState(std::string_view text,
                                      CartridgeReading reading = CartridgeReading::CommonFormFirst);
std::string serializeState(const LibraryState& state);
// Gives the identity of the file written (nothing when the system would not tell it).
base::Result<std::optional<FileIdentity>> writeStateFile(const std::filesystem::path& path, const LibraryState& state);
// Waits up to the options' time for the lock; a run that has to wait marks
// itself on the lock file (a shared OFD lock on its first byte) so that a
// server giving way to waiters leaves the next turn to it.
base::Result<std::unique_ptr<Lock>> lockStateFile(const std::filesystem::path& path, const OpenOptions& options);
// The real file a state file's name leads to, through symbolic links of the
// file and of its directories; a name that does not exist yet keeps its last
// part under its real directory.
base::Result<std::filesystem::path> resolveStateFile(const std::filesystem::path& name);
// A state file with more than one name (hard link) cannot be replaced as a
// whole: a save would give this name a new file and leave the others the old one.
std::optional<std::string> hardLinkProblem(const std::filesystem::path& path);

}  // namespace sim
