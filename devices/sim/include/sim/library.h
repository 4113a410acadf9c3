// A simulated SCSI medium changer: a tape library that answers SPC and SMC
// commands behind the host's device interface and keeps its cartridges in a
// JSON state file from one run to the next.
//
// The library holds an exclusive lock on its state file for the whole life of
// the object but for the pauses between unlock() and relock() (flock on
// PATH.lock beside it, since every save replaces PATH),
// and writes every change to the file (PATH.tmp, flushed, renamed over PATH)
// before the command's answer is returned. A state file in a directory this
// process cannot write (permission, read-only file system) opens for reading
// only: every change then fails at its save, and lastSaveError() says why.
//
// The state file, JSON; every key but "layout" may be left out, unknown keys
// are refused, addresses are decimal numbers:
//   "version": 1
//   "identity": {"vendor", "product", "revision", "serial", "barcodeReader"}
//   "rotate": false                      transport geometry page 1Eh
//   "storage": 14, "move": [4 bytes], "exchange": [4 bytes]   capabilities page 1Fh
//   "layout": {"transport"|"slot"|"ieport"|"drive": {"first", "count"}}
//   "drives": [{"vendor", "product", "serial" (10 or 12), "dvcid"}]  one per drive
//   "prevent": false, "openPorts": [address], "inaccessible": [address]
//   "exceptions": [{"at", "asc", "ascq"}]
//   "attentions": [{"asc", "ascq"}]      unit attentions queued, oldest first
//   "faults": ["refuse-dvcid", ...]      see parseFaultRule
//   "cartridges": [{"at", "label", "source", "inverted", "imported"}]
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/scsi_device.h"

namespace sim {

// SMC element type codes.
enum class ElementKind : std::uint8_t { Transport = 1, Slot = 2, IePort = 3, Drive = 4 };

inline constexpr std::size_t kMaxElements = 65535;
inline constexpr std::size_t kMaxLabelLength = 32;  // the label part of a 36-byte volume tag

// The device addresses of one element type: first, first + 1, ..., first + count - 1.
struct Range {
    std::uint16_t first = 0;
    std::uint16_t count = 0;
};

// Where each element type lives; this is what MODE SENSE page 1Dh reports.
struct Layout {
    Range transport{0x0000, 1};
    Range slot{0x1000, 40};
    Range iePort{0x0010, 4};
    Range drive{0x0100, 2};

    Range& of(ElementKind kind);
    const Range& of(ElementKind kind) const;
};

// What INQUIRY reports. Texts longer than their fields are refused, shorter
// ones are padded with spaces.
struct Identity {
    std::string vendor = "QEN";            // 8 bytes
    std::string product = "QEN R4 Family";  // 16 bytes
    std::string revision = "0100";         // 4 bytes
    std::string serial = "QSIM000001";     // unit serial number page, at most 32 bytes
    bool barcodeReader = true;             // inquiry byte 55 bit 0
};

// A unit serial number of its own for a new library ("QSIM" and twelve
// random hex digits), so that two libraries never share the identity that
// udev and multipath tell devices apart by.
std::string newSerialNumber();

// A library to create from scratch.
struct Shape {
    Layout layout;
    // Slots filled with cartridges, from the first slot on.
    std::uint32_t fill = 30;
    // Label of the n-th cartridge (1-based): one decimal conversion %d,
    // optionally with a zero-padded width (%03d, %05d), and %% for a percent
    // sign; "" gives cartridges without labels.
    std::string labelPattern = "TAPE%03d";
    Identity identity;
    // Drives report a device identifier (DVCID) made of this vendor and
    // product and a serial number of 10 characters.
    std::string driveVendor = "QEN";
    std::string driveProduct = "ULTRIUM-HH8";
};

// The default library: one transport at 0x0000, four ports at 0x0010, two
// drives with identifiers at 0x0100, forty slots at 0x1000 of which thirty
// hold labelled cartridges, a bar-code reader.
Shape defaultShape();

// Ways to make the library misbehave, for rehearsals and tests. Counts are
// per open library (per run), not kept across runs.
struct FaultRule {
    enum class Kind : std::uint8_t {
        FailCommand,        // the nth command (0: every one) of `opcode` ends in CHECK CONDITION key/asc/ascq
        RefuseDvcid,        // READ ELEMENT STATUS with DVCID: ILLEGAL REQUEST, ASC 24h
        RefuseVoltag,       // READ ELEMENT STATUS with VOLTAG: ILLEGAL REQUEST, ASC 24h
        Offline,            // NOT READY, 04h/12h
        MagazineRemoved,    // NOT READY, 3Bh/12h
        TruncateDataIn,     // every data-in transfer is cut to `count` bytes
        Busy,               // BUSY status for the next `count` commands (0: every one)
        UnreachableAfter,   // after `count` commands the device no longer answers
        FailSelfTest,       // SEND DIAGNOSTIC SELFTEST: HARDWARE ERROR
        SilentAfter,        // after `count` commands the device takes each one and never answers (a timeout)
    };
    Kind kind = Kind::FailCommand;
    std::uint8_t opcode = 0;
    std::uint32_t nth = 0;
    std::uint8_t senseKey = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::uint32_t count = 0;
};

// Text form of a fault rule, used by the state file's readers and the tool:
//   fail:OP[@N]:KEY/ASC/ASCQ   (hex OP, KEY, ASC, ASCQ; decimal N) e.g. fail:A5@2:04/15/01
//   refuse-dvcid | refuse-voltag | offline | magazine-removed | selftest-fail
//   truncate:N | busy[:N] | unreachable-after:N | silent-after:N
base::Result<FaultRule> parseFaultRule(std::string_view text);
std::string formatFaultRule(const FaultRule& rule);

struct OpenOptions {
    // Queue a power-on unit attention (29h/00h) for the first command.
    bool powerOnAttention = false;
    // How long to wait for another run that holds the state file's lock.
    std::uint32_t lockWaitMilliseconds = 5000;
    // A missing state file is made the default library (a run), or refused
    // with kStateFileMissing (a server, which never makes a library).
    bool createMissing = true;
    // Let a run that waits for the lock have it first (a server that takes
    // the lock again at each turn of its commands).
    bool giveWayToWaiters = false;
};

// The code of the error an open or relock gives when another run still holds
// the state file's lock after the wait: a server answers it with BUSY, which
// the initiator retries, rather than with a failure.
inline constexpr long long kStateFileInUse = 1;
// The code of the error an open or relock with createMissing false gives
// when there is no state file.
inline constexpr long long kStateFileMissing = 2;

enum class Overwrite { Refuse, Replace };

// The contents of one element, as an operator or test sees it.
struct ElementView {
    ElementKind kind = ElementKind::Slot;
    std::uint16_t address = 0;
    bool full = false;
    std::string label;  // empty: no label (or empty element)
    bool hasSource = false;
    std::uint16_t source = 0;
    bool inverted = false;
    bool accessible = true;
    bool except = false;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    bool open = false;  // import/export ports only: open to the operator
};

class Library final : public base::ScsiDevice {
public:
    // Opens the library kept in `stateFile`; creates the default library there
    // when the file does not exist. Fails with one line naming the file and
    // the problem (unreadable, not JSON, invalid, locked by another run).
    static base::Result<std::unique_ptr<Library>> open(const std::filesystem::path& stateFile,
                                                       OpenOptions options = {});
    // Creates a library of the given shape and saves it to `stateFile`; an
    // existing file is refused unless `overwrite` says Replace.
    static base::Result<std::unique_ptr<Library>> create(const std::filesystem::path& stateFile, const Shape& shape,
                                                         Overwrite overwrite = Overwrite::Refuse,
                                                         OpenOptions options = {});
    // A library that lives in memory only; nothing is saved.
    static base::Result<std::unique_ptr<Library>> inMemory(const Shape& shape, OpenOptions options = {});
    // Checks a shape without building it (bad ranges, too many elements, a
    // bad label pattern, a fill above the slot count, identity texts too long).
    static base::Result<void> validate(const Shape& shape);

    ~Library() override;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    base::ScsiReply execute(const base::ScsiCommand& command) override;
    std::string describe() const override;  // "sim:PATH", or "sim:memory"

    // Lets the state file's lock go, so that another run can take its turn,
    // and keeps the library in memory; until relock() every command is
    // answered BUSY. An in-memory library has nothing to let go.
    void unlock();
    // Takes the lock again as open() does (waiting for it, creating the
    // default library where the file is gone unless told not to). The library in memory goes on
    // only while the state file is still the very file it read or last
    // saved; any other file is read anew. Fault rule counts and the power-on
    // attention start again, as after open(). On failure it stays unlocked.
    base::Result<void> relock(OpenOptions options = {});

    // Operator actions at the library; each queues the unit attention a real
    // library raises and is saved at once. `port` counts from 0.
    base::Result<void> importCartridge(std::size_t port, std::string_view label);
    base::Result<std::string> exportCartridge(std::size_t port);  // the label of the cartridge taken out
    // Re-partitions the elements; refused while a cartridge sits in an element
    // that the new layout does not have. Queues mode parameters changed.
    base::Result<void> changeLayout(const Layout& layout);
    // Switches the library off and on: removal is allowed again, and a power
    // on (29h/00h) replaces the unit attentions queued before.
    base::Result<void> powerCycle();

    // Fault rules (saved with the state).
    base::Result<void> addFault(const FaultRule& rule);
    base::Result<void> clearFaults();
    std::vector<FaultRule> faults() const;

    // Reading the state.
    const Layout& layout() const;
    const Identity& identity() const;
    std::vector<ElementView> elements() const;  // every element, in address order
    ElementView element(std::uint16_t address) const;  // address must be an element
    bool removalPrevented() const;
    std::size_t pendingAttentions() const;
    const std::filesystem::path& stateFile() const;  // empty for an in-memory library
    // False when the state file's directory cannot be written: nothing can be saved.
    bool writable() const;
    // Why the last save failed, one line naming the file ("cannot write the
    // library state PATH (REASON)"); nothing when every save succeeded.
    std::optional<std::string> lastSaveError() const;
    // A human summary: identity, layout, every non-empty element, ports, faults.
    std::string show() const;

    struct Model;  // the in-memory library, plain vectors

private:
    explicit Library(std::unique_ptr<Model> model);
    std::unique_ptr<Model> model_;
};

}  // namespace sim
