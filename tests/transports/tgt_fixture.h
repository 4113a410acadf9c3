// Tests against a private tgtd: each test builds its own library and the
// fixture tears it down again (and checks that tgtd is gone).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/iscsi_device.h"
#include "tgt_target.h"

namespace transports_test {

// Two drives at 500, four ports at 10, twenty slots at 1000, the picker at 1.
// Slots 1000-1004 hold T001..T005, slot 1009 holds CLN001, port 10 holds IE001.
TgtLibraryShape standardLibrary();

class TgtTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts tgtd with this library; skips the test when tgt cannot run here.
    // Call it with ASSERT_NO_FATAL_FAILURE and return when the test skipped.
    void startTarget(const TgtLibraryShape& shape = standardLibrary());
    std::unique_ptr<devices::IscsiDevice> connect(const std::string& url, devices::IscsiSettings settings = {});
    // Connects to the changer and takes the power-on unit attention.
    std::unique_ptr<devices::IscsiDevice> connectReady();

    std::unique_ptr<TgtTarget> target;
};

// READ ELEMENT STATUS with volume tags, one element type (never type 0: tgt
// cannot take it).
struct ElementReport {
    struct Element {
        std::uint16_t address = 0;
        bool full = false;
        std::string label;  // trailing spaces cut
        bool sourceValid = false;
        std::uint16_t source = 0;
    };
    std::uint32_t bytesMoved = 0;
    std::uint32_t reportBytes = 0;  // the header's byte count
    std::vector<Element> elements;
};
ElementReport readElements(base::ScsiDevice& device, std::uint8_t type, std::uint16_t first, std::uint16_t count);

std::array<std::uint8_t, 12> moveMediumCdb(std::uint16_t transport, std::uint16_t source, std::uint16_t destination);

// A 127.0.0.1 port that nothing listens on (just bound and let go).
int closedPort();

base::ScsiReply send(base::ScsiDevice& device, std::vector<std::uint8_t> cdb, std::uint32_t timeoutSeconds = 30);

}  // namespace transports_test
