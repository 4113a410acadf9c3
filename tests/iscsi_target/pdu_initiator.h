// An iSCSI initiator in PDUs, for driving a target::Connection without
// sockets: it builds the requests, feeds them in, and reads back every PDU
// the connection answers with. It keeps the bytes it sent, so a session can
// be saved as a fuzzer seed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/library.h"
#include "iscsi_target/connection.h"

namespace target_test {

struct Pdu {
    target::Header header{};
    std::vector<std::uint8_t> data;

    std::uint8_t opcode() const { return header[0] & target::kOpcodeMask; }
    std::uint8_t flags() const { return header[1]; }
    std::uint32_t u32(std::size_t at) const { return target::get32(header, at); }
    std::map<std::string, std::string> keys() const;  // a Login or Text answer's keys
};

// Keys as an initiator sends them: "Key=Value" each.
std::vector<std::uint8_t> text(std::initializer_list<std::string> pairs);
std::vector<std::uint8_t> serialize(const target::Header& header, std::span<const std::uint8_t> data = {});

// LUN 0 is the simulated library, kept in memory.
class LibraryUnit final : public target::Library {
public:
    explicit LibraryUnit(std::unique_ptr<sim::Library> library) : library_(std::move(library)) {}
    base::ScsiReply execute(const base::ScsiCommand& command) override { return library_->execute(command); }
    sim::Library& sim() { return *library_; }

private:
    std::unique_ptr<sim::Library> library_;
};

// Deterministic bytes where the target wants random ones (CHAP challenges).
void countingRandom(std::span<std::uint8_t> bytes);

struct ScsiResult {
    std::uint8_t status = 0xFF;  // 0xFF: no status came
    std::vector<std::uint8_t> data;   // Data-In, reassembled by offset
    std::vector<std::uint8_t> sense;
    std::uint32_t residual = 0;
    std::uint8_t responseFlags = 0;
    std::vector<Pdu> pdus;  // everything answered
};

class Initiator {
public:
    explicit Initiator(target::Connection& connection) : connection_(connection) {}

    // Sends bytes and returns the PDUs answered (all the output there is).
    std::vector<Pdu> send(std::span<const std::uint8_t> bytes);
    std::vector<Pdu> send(const target::Header& header, std::span<const std::uint8_t> data = {});

    // One Login Request: CSG/NSG and T as given.
    std::vector<Pdu> loginRequest(std::span<const std::uint8_t> keys, std::uint8_t csg, std::uint8_t nsg, bool transit);
    // The whole login of a normal session with AuthMethod None; extra
    // operational keys go into the operational stage. Returns the last answer.
    Pdu logIn(std::initializer_list<std::string> operational = {}, std::string targetName = "iqn.2026-12.org.chgr:library",
              std::string initiatorName = "iqn.2026-12.org.example:host");
    // A SCSI command on `lun`; Data-Out goes as immediate data up to
    // `immediate` bytes, the rest as each R2T asks.
    ScsiResult command(std::initializer_list<std::uint8_t> cdb, std::uint32_t expected, bool read = true,
                       std::vector<std::uint8_t> dataOut = {}, std::uint64_t lun = 0, std::size_t immediate = 0);

    target::Header header(std::uint8_t opcode, bool immediateDelivery = false);
    std::uint32_t cmdSn = 1;
    std::uint32_t expStatSn = 0;
    std::uint32_t nextItt = 0x100;
    std::uint32_t peerMaxRecv = 8192;  // what the target declared
    std::array<std::uint8_t, 6> isid{0x80, 0, 0, 0, 0, 1};

    const std::vector<std::uint8_t>& transcript() const { return transcript_; }

private:
    std::vector<Pdu> drain();
    target::Connection& connection_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> transcript_;
};

}  // namespace target_test
