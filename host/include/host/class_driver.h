// The user-mode stand-in for the changer class driver: it loads the miniport
// through DriverEntry, starts devices, and turns each request into a call of
// the miniport's entry table with the platform's buffered I/O semantics.
#pragma once

#include <mcd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/scsi_device.h"

namespace host {

// One attempt of one command, as the send path saw it (for --trace).
struct TraceEvent {
    std::span<const std::uint8_t> cdb;
    int attempt = 1;  // 1 .. 4
    base::DataDirection direction = base::DataDirection::None;
    // The miniport's WriteToDevice argument as passed, even where no buffer
    // makes it a data direction (POSITION TO ELEMENT sends TRUE without one).
    bool writeToDevice = false;
    std::uint32_t bufferSize = 0;
    std::uint32_t timeoutSeconds = 0;
    base::ScsiReply::Outcome outcome = base::ScsiReply::Outcome::Completed;
    std::uint8_t scsiStatus = 0;
    std::uint8_t srbStatus = 0;
    std::uint32_t bytesMoved = 0;
    NTSTATUS status = 0;  // after the miniport's ChangerError
    bool retry = false;   // after the miniport's ChangerError
    std::span<const std::uint8_t> sense;  // empty unless CHECK CONDITION
    std::span<const std::uint8_t> data;   // the bytes moved
};

// The sense data of the last command that ended in CHECK CONDITION, kept for
// the tool's request-sense report. It belongs to the latest request: every
// deviceControl, start, restart and diagnostics call clears it first, so it
// never shows the sense of an earlier, unrelated request. Within a request it
// holds the last CHECK CONDITION seen, retries included.
struct LastSense {
    bool valid = false;
    std::array<std::uint8_t, 32> bytes{};
    std::uint8_t length = 0;
};

struct DeviceSettings {
    std::uint32_t defaultTimeoutSeconds = 600;  // the extension's TimeOutValue
    // Set before the device starts, so the start's own commands are traced
    // too (setTrace replaces it later).
    std::function<void(const TraceEvent&)> trace = {};
};

// What a request answered: the status and the first IoStatus.Information
// bytes of the system buffer.
struct ControlResult {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::vector<std::uint8_t> output;
    // The whole system buffer as the miniport left it: max(input, output)
    // bytes; the room past the input starts as kUnwrittenByte, so a test sees
    // which bytes the miniport wrote. Empty when the class driver refused the
    // request before calling the miniport.
    std::vector<std::uint8_t> systemBuffer;
    bool reachedMiniport = false;
};

// What a request answered in a system buffer its caller lent.
struct ControlStatus {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    bool reachedMiniport = false;
};

// The filler of the system buffer beyond the input bytes.
inline constexpr std::uint8_t kUnwrittenByte = 0xCC;
// The filler of every new pool block: pool contents are undefined, and a
// recognisable pattern shows a missing clear.
inline constexpr std::uint8_t kPoolGarbageByte = 0xA5;

// One call of ChangerClassAllocatePool, as the pool saw it.
struct PoolRequest {
    POOL_TYPE type;
    ULONG bytes;
    bool granted;
};

// Pool accounting and fault injection behind ChangerClassAllocatePool.
// Process-wide: the class service has no device argument.
class Pool {
public:
    static Pool& instance();

    // Forgets counters, history and fault rules; recordings stay on. Blocks
    // still outstanding are released and forgotten, so one leaking test does
    // not fail the next.
    void reset();
    // The n-th allocation from now (1-based) fails; 0 switches it off.
    void failNth(std::uint64_t n);
    // Every allocation from the n-th from now on fails; 0 switches it off.
    void failFrom(std::uint64_t n);
    std::uint64_t outstanding() const;
    std::uint64_t outstanding(POOL_TYPE type) const;
    std::uint64_t allocations() const;  // successful allocations since reset
    std::uint64_t attempts() const;     // allocation calls since reset, failed ones included
    // Every allocation call, in order, made while a recording was alive and
    // since reset. Without a recording nothing is kept: a long-running host
    // would otherwise grow by an entry per allocation without end.
    std::vector<PoolRequest> requests() const;

    // Keeps the history of allocation calls for as long as it lives; the
    // history is dropped when the last recording ends.
    class [[nodiscard]] Recording {
    public:
        explicit Recording(Pool& pool);
        ~Recording();
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

    private:
        Pool& pool_;
    };
    Recording recordRequests() { return Recording(*this); }

    // Used by the class services.
    void* allocate(POOL_TYPE type, ULONG bytes);
    void free(void* block);

private:
    struct State;
    Pool();
    std::unique_ptr<State> state_;
};

class ChangerDevice;
class DriverImage;

// The environment variable naming a driver image for load() to run the
// miniport from, instead of the miniport linked into the host.
inline constexpr const char* kMiniportImageVariable = "CHGR_MINIPORT_IMAGE";

class ClassDriver {
public:
    // Calls the miniport's DriverEntry; fails when ChangerClassInitialize
    // refused (the error's code is DriverEntry's status). The miniport is
    // the one linked in, or the x64 driver image that $CHGR_MINIPORT_IMAGE
    // names.
    static base::Result<std::unique_ptr<ClassDriver>> load();
    // The same from the driver image at `imagePath` (empty: as load()).
    static base::Result<std::unique_ptr<ClassDriver>> load(const std::string& imagePath);
    // The linked miniport, whatever the environment says.
    static base::Result<std::unique_ptr<ClassDriver>> loadLinked();
    // The miniport from its driver image: mapped, DriverEntry called, INIT
    // discarded, every slot of the entry table checked to lie in its code.
    static base::Result<std::unique_ptr<ClassDriver>> loadImage(const std::string& imagePath);

    // Tests: the status ChangerClassInitialize answers at the next load, or 0
    // to let it check the record as usual.
    static void failNextInitialize(NTSTATUS status);

    const MCD_INIT_DATA& table() const { return table_; }

    // Reserves the per-device record, sets the extension, calls ChangerInitialize.
    // The device must outlive the returned object.
    std::unique_ptr<ChangerDevice> startDevice(base::ScsiDevice& device, DeviceSettings settings = {});

    // The image the entry table runs from; null for the linked miniport.
    const DriverImage* image() const { return image_.get(); }

    explicit ClassDriver(const MCD_INIT_DATA& table, std::shared_ptr<const DriverImage> image = {})
        : table_(table), image_(std::move(image)) {}

private:
    MCD_INIT_DATA table_;
    // Keeps the image's code mapped for as long as this or a device uses it.
    std::shared_ptr<const DriverImage> image_;
};

class ChangerDevice {
    struct State;

public:
    // Only the class driver makes devices (startDevice).
    class Key {
        friend class ClassDriver;
        Key() = default;
    };
    ChangerDevice(Key, const MCD_INIT_DATA& table, std::shared_ptr<const DriverImage> image, base::ScsiDevice& device,
                  DeviceSettings settings);
    ~ChangerDevice();
    ChangerDevice(const ChangerDevice&) = delete;
    ChangerDevice& operator=(const ChangerDevice&) = delete;

    NTSTATUS startStatus() const;  // what ChangerInitialize answered
    NTSTATUS restart();            // calls ChangerInitialize again on the same record

    // One I/O control request, with the class driver's size checks first.
    ControlResult deviceControl(ULONG code, std::span<const std::uint8_t> input, ULONG outputLength);

    // A request record as the input; containers go through the span overload.
    template <class Record>
        requires(std::is_trivially_copyable_v<Record> && !std::ranges::range<Record>)
    ControlResult deviceControl(ULONG code, const Record& input, ULONG outputLength) {
        return deviceControl(code, std::span(reinterpret_cast<const std::uint8_t*>(&input), sizeof input),
                             outputLength);
    }

    // One request in the caller's memory, for an answer kept as the miniport
    // wrote it (no copy): buffered I/O, so `systemBuffer` holds the input in
    // its first `inputLength` bytes and is the output room, of its own size
    // (at least the input's). The room's bytes are left as they were, as a
    // system buffer's contents are undefined; the answer is its first
    // `information` bytes.
    ControlStatus deviceControlInPlace(ULONG code, std::span<std::uint8_t> systemBuffer, ULONG inputLength);

    // The device-problem query: the miniport's ChangerPerformDiagnostics.
    NTSTATUS performDiagnostics(WMI_CHANGER_PROBLEM_DEVICE_ERROR& problem);

    // The miniport's per-device record, as raw bytes (tests read it as the
    // miniport's record type).
    std::span<std::uint8_t> driverData();

    void setTrace(std::function<void(const TraceEvent&)> trace);
    const LastSense& lastSense() const;

    // The device object the miniport is handed (tests drive the class
    // services with it directly).
    PDEVICE_OBJECT deviceObject();

    // Used by ChangerClassSendSrbSynchronous.
    NTSTATUS sendSrbSynchronous(PSCSI_REQUEST_BLOCK srb, PVOID buffer, ULONG bufferSize, BOOLEAN writeToDevice);

    // Attempts per command, the first one included.
    static constexpr int kMaxAttempts = 4;
    // The host-owned sense buffer's size; fixed-format sense needs 18.
    static constexpr std::size_t kSenseBufferLength = 32;

private:
    friend class ClassDriver;
    void start();
    ControlStatus send(ULONG code, std::span<std::uint8_t> systemBuffer, ULONG inputLength, ULONG outputLength);
    std::unique_ptr<State> state_;
};

// The host's table from a device outcome to SRB status and NTSTATUS (before
// the miniport's ChangerError), exposed for tests. The table itself is in
// reply_table.cpp.
struct SendOutcome {
    std::uint8_t srbStatus;
    NTSTATUS status;
    bool retry;
};
SendOutcome classifyReply(const base::ScsiReply& reply, std::uint32_t bufferSize);

// A status as the platform writes it: 0xC0000185.
std::string formatStatus(NTSTATUS status);

}  // namespace host
