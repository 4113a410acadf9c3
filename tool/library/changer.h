// The changer requests chgr makes, each one I/O control request through the
// host's class driver and the miniport's entry table, with the platform's
// request and answer records. Nothing here builds a SCSI command.
#pragma once

#include <mcd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/class_driver.h"
#include "base/result.h"

namespace chgr {

// Watches every attempt the class driver makes: prints it under --trace and
// keeps the sense data of the last attempt, for the request-sense report of
// a failed request. It exists before the device starts, so the start's own
// commands are seen too.
class TraceRecorder {
public:
    void setPrinting(bool on) { printing_ = on; }
    bool printing() const { return printing_; }

    void onEvent(const host::TraceEvent& event);
    void beginRequest() {
        attemptSense_.clear();
        attemptCdb_.clear();
        attemptOutcome_ = base::ScsiReply::Outcome::Completed;
    }
    // The request failed: its last attempt's sense, if any, is kept for the report.
    void requestFailed();
    std::optional<std::vector<std::uint8_t>> takeSense();
    // The kept sense, left in place for the report: its ASC and ASCQ (0 when none).
    std::uint16_t failedCondition() const;
    // The kept sense says ILLEGAL REQUEST, invalid command operation code
    // (ASC 20h): the device does not implement the command at all.
    bool failedForTheOperationCode() const;
    // The command block of the request's last attempt (empty when the
    // miniport sent none), for mtx's lines that name device addresses.
    const std::vector<std::uint8_t>& lastCommand() const { return attemptCdb_; }
    // The request's last attempt was a command that moves something in the
    // library (MOVE MEDIUM, EXCHANGE MEDIUM, POSITION TO ELEMENT) and its
    // answer never came: the connection dropped under it, or it timed out.
    // The library may have carried it out.
    bool movementAnswerLost() const;

private:
    bool printing_ = false;
    std::vector<std::uint8_t> attemptSense_;
    std::vector<std::uint8_t> attemptCdb_;
    base::ScsiReply::Outcome attemptOutcome_ = base::ScsiReply::Outcome::Completed;
    std::optional<std::vector<std::uint8_t>> failedSense_;
};

class Changer {
public:
    // The transport's own line for its last command that did not reach the
    // library or was not answered in time (it names the portal or the node);
    // empty when it has none.
    using TransportError = std::function<std::string()>;

    Changer(host::ChangerDevice& device, TraceRecorder& recorder, TransportError transportError = {})
        : device_(device), recorder_(recorder), transportError_(std::move(transportError)) {}

    // What a failed request's status means here, in one line: the status
    // table's text, unless the transport or the kept sense says more.
    std::string failureMessage(NTSTATUS status) const;

    base::Result<GET_CHANGER_PARAMETERS> parameters();
    base::Result<CHANGER_PRODUCT_DATA> productData();
    // The entries of as many elements of TYPE from FIRST (relative numbers)
    // as `into` holds, written there by the miniport itself; fewer entries
    // than asked for, or entries of another type or address (a short
    // transfer), fail. Entry is CHANGER_ELEMENT_STATUS_EX (the form that
    // carries drive identifiers) or CHANGER_ELEMENT_STATUS: the room's size
    // tells the miniport which form to write.
    template <class Entry>
    base::Result<void> elementStatus(ELEMENT_TYPE type, ULONG first, bool labels, std::span<Entry> into);
    // The whole library (AllElements: the device always scans labels), or
    // COUNT elements of TYPE from its first, with or without a label scan.
    base::Result<void> initializeElementStatus(ELEMENT_TYPE type, ULONG count, bool barCodeScan);
    // The device address the last element status request started at, as the
    // miniport sent it: mtx's lines name elements by device address.
    std::optional<unsigned> lastStatusAddress() const;
    base::Result<void> move(CHANGER_ELEMENT source, CHANGER_ELEMENT destination);
    base::Result<void> exchange(CHANGER_ELEMENT source, CHANGER_ELEMENT first, CHANGER_ELEMENT second);
    base::Result<void> position(CHANGER_ELEMENT destination);
    base::Result<void> setAccess(CHANGER_ELEMENT element, ULONG control);
    base::Result<void> unitReady();
    base::Result<void> selfTest();

private:
    base::Result<host::ControlResult> request(ULONG code, std::span<const std::uint8_t> input, ULONG outputLength,
                                              const char* what);
    // The same in the caller's memory (input at its start, the answer over
    // it): how many bytes the miniport answered.
    base::Result<ULONG_PTR> requestInPlace(ULONG code, std::span<std::uint8_t> systemBuffer, ULONG inputLength,
                                           const char* what);
    void traceRequest(ULONG code, const char* what);
    base::Result<void> traceAnswer(NTSTATUS status, ULONG_PTR information);
    base::Result<void> finish(NTSTATUS status);
    base::Error movementFailure(const base::Error& error) const;
    std::string unansweredMovement() const;

    host::ChangerDevice& device_;
    TraceRecorder& recorder_;
    TransportError transportError_;
};

}  // namespace chgr
