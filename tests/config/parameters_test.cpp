// The changer parameters through the host: the three MODE SENSE reads in
// order, the record's counts, constants, feature flags and capabilities, the
// refresh of a stale address map, and every failure path.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "miniport_test.h"

namespace {

using test::Bytes;
using test::ElementMap;
using test::MiniportTest;

// The MODE SENSE(6) commands the miniport must send, byte for byte. 0x08 in byte 1 asks for no
// block descriptors, so the page follows the 4-byte header directly; byte 2 is the page code and
// byte 4 the allocation length: 0x18 = 24, 8 and 0x14 = 20 bytes. These lengths must agree with
// the dataIn values in scriptReads and with the sizes of the answers built below.
const Bytes kReadElementAddress = {0x1A, 0x08, 0x1D, 0x00, 0x18, 0x00};
const Bytes kReadTransportGeometry = {0x1A, 0x08, 0x1E, 0x00, 0x08, 0x00};
const Bytes kReadDeviceCapabilities = {0x1A, 0x08, 0x1F, 0x00, 0x14, 0x00};

// Product identifications of the known-product table, and one of no known product.
const std::string kClass0 = "CHANGER";
const std::string kClass3 = "TOVIN 9 LOADER";
const std::string kClass5 = "NUVEX";
const std::string kClass6 = "QEN2060";

// The 8-byte answer with the Transport Geometry Parameters page (SMC 1Eh):
// header, page code, page length, then the first transport's descriptor.
Bytes transportGeometryPage(std::uint8_t rotateByte) {
    Bytes answer(8, 0);
    // Byte 0 counts the bytes after itself, 8 - 1 = 7; the page length in byte 5 counts the two
    // descriptor bytes 6 and 7.
    answer[0] = 7;
    answer[4] = 0x1E;
    answer[5] = 2;
    answer[6] = rotateByte;  // bit 0: Rotate
    return answer;
}

// The variable part of page 1Fh. The move and exchange arrays run in the order transport, slot,
// port, drive. A default object reports no storage, moves or exchanges, so a test sets only what
// it looks at. Designated initialisers must follow the order of these members.
struct Capabilities {
    std::uint8_t storage = 0;  // bit 0 MT, 1 ST, 2 I/E, 3 DT
    std::array<std::uint8_t, 4> moveFrom{};
    std::array<std::uint8_t, 4> exchangeFrom{};
    std::array<std::uint8_t, 4> reserved{};  // page bytes 8-11, between the two groups
};

// The 20-byte answer with the Device Capabilities page (SMC 1Fh), without
// the page's last four reserved bytes.
Bytes deviceCapabilitiesPage(const Capabilities& c) {
    Bytes answer(20, 0);
    answer[0] = 19;
    answer[4] = 0x1F;
    // The page length of 18 is that of the full page, while only 20 - 6 = 14 bytes follow it here.
    answer[5] = 18;
    answer[6] = c.storage;
    // The page begins at answer byte 4, so its bytes 4-7, 8-11 and 12-15 land at answer bytes 8,
    // 12 and 16.
    std::ranges::copy(c.moveFrom, answer.begin() + 8);
    std::ranges::copy(c.reserved, answer.begin() + 12);
    std::ranges::copy(c.exchangeFrom, answer.begin() + 16);
    return answer;
}

class ParametersTest : public MiniportTest {
protected:
    // Starts a fresh changer that reports the given product. The old one is dropped before the new
    // start, and the pool log is reset last, so that allocation counts and failNth in the tests
    // refer to the request and not to the start.
    void startAs(const std::string& product, bool barCodeReader = false, const ElementMap& map = kStartMap) {
        changer.reset();
        test::InquiryFields inquiry;
        inquiry.product = product;
        inquiry.barCodeReader = barCodeReader;
        startDevice(map, inquiry);
        pool().reset();
    }

    // Queues three successful answers in the order in which the miniport must ask for them, with
    // the transfer length and timeout each command must carry. Call it after startAs, because the
    // start sends commands of its own to the same device.
    void scriptReads(const ElementMap& map, std::uint8_t rotateByte = 0, const Capabilities& capabilities = {}) {
        device.expect(kReadElementAddress).dataIn(24).timeout(20).replyData(test::elementAddressPage(map));
        device.expect(kReadTransportGeometry).dataIn(8).timeout(20).replyData(transportGeometryPage(rotateByte));
        device.expect(kReadDeviceCapabilities).dataIn(20).timeout(20).replyData(deviceCapabilitiesPage(capabilities));
    }

    host::ControlResult getParameters() {
        return control(IOCTL_CHANGER_GET_PARAMETERS, sizeof(GET_CHANGER_PARAMETERS));
    }

    GET_CHANGER_PARAMETERS parametersFrom(const host::ControlResult& result) {
        EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, sizeof(GET_CHANGER_PARAMETERS));
        return test::recordFrom<GET_CHANGER_PARAMETERS>(result.output);
    }

    // Transport at 0x0010, slots at 0x1000, ports at 0x0020, drives at 0x0100:
    // the lowest address is 0x0010.
    static constexpr ElementMap kStartMap = {
        .transport = {0x0010, 1}, .storage = {0x1000, 40}, .ieport = {0x0020, 5}, .drive = {0x0100, 2}};
};

// One request block reused for all three commands plus one buffer at a time gives 2 held
// allocations at each command; buffers freed only at the end would give 2, 3, 4. The log then pins
// the order, pool types and sizes of the four allocations.
TEST_F(ParametersTest, ReadsThreePagesInOrderOneBufferAtATime) {
    startAs(kClass0);
    scriptReads(kStartMap);
    // While each command runs, the request block and that command's buffer
    // alone are held.
    std::vector<std::uint64_t> heldDuringCommand;
    changer->setTrace([&](const host::TraceEvent&) { heldDuringCommand.push_back(pool().outstanding()); });

    parametersFrom(getParameters());

    EXPECT_EQ(heldDuringCommand, (std::vector<std::uint64_t>{2, 2, 2}));
    const std::vector<host::PoolRequest> requests = pool().requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].type, NonPagedPool);
    EXPECT_EQ(requests[0].bytes, sizeof(SCSI_REQUEST_BLOCK));
    const ULONG bufferSizes[] = {24, 8, 20};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i + 1].type, NonPagedPoolCacheAligned);
        EXPECT_EQ(requests[i + 1].bytes, bufferSizes[i]);
    }
}

// The slot and drive counts have two different non-zero bytes, so a wrong byte order shows: 0x0123
// read the other way round would be 0x2301. The start used 40 slots and 2 drives, so the counts
// can only come from the page just read.
TEST_F(ParametersTest, FillsCountsFromThePageAndTheConstantFields) {
    startAs(kClass0);
    scriptReads({.transport = {0x0000, 2}, .storage = {0x1000, 0x0123}, .ieport = {0x0010, 4},
                 .drive = {0x0100, 0x0203}});

    const GET_CHANGER_PARAMETERS p = parametersFrom(getParameters());

    EXPECT_EQ(p.Size, 60u);
    EXPECT_EQ(p.NumberTransportElements, 2);
    EXPECT_EQ(p.NumberStorageElements, 0x0123);
    EXPECT_EQ(p.NumberIEElements, 4);
    EXPECT_EQ(p.NumberDataTransferElements, 0x0203);
    EXPECT_EQ(p.NumberCleanerSlots, 0);
    EXPECT_EQ(p.NumberOfDoors, 0);
    EXPECT_EQ(p.FirstSlotNumber, 1);
    EXPECT_EQ(p.FirstDriveNumber, 1);
    EXPECT_EQ(p.FirstTransportNumber, 0);
    EXPECT_EQ(p.FirstIEPortNumber, 1);
    EXPECT_EQ(p.FirstCleanerSlotAddress, 0);
    EXPECT_EQ(p.MagazineSize, 0);
    EXPECT_EQ(p.DriveCleanTimeout, 300u);
    EXPECT_EQ(p.LockUnlockCapabilities, 0);
    EXPECT_EQ(p.Reserved1[0] | p.Reserved1[1], 0);
    EXPECT_EQ(p.Reserved2[0] | p.Reserved2[1], 0u);
}

struct FeatureCase {
    const char* name;
    const std::string& product;
    bool barCodeReader;
    std::uint16_t ports;
    std::uint8_t rotateByte;
    std::uint8_t storage;
    ULONG features0;
    // 0x80000040 in every case; ports add 0x100, and class 6 with ports adds 0x80 as well, which
    // gives 0x800001C0.
    ULONG features1;
    // 0x0A, with 0x04 added when there are ports.
    UCHAR positionCapabilities;
};

TEST_F(ParametersTest, SetsTheFeaturesByClassPortsRotateAndStorage) {
    // Features0 can be added up. With no known product, no ports and no storage bits it is
    // 0x30410. Storage bits 0 to 3 add 0x8000, 0x4000, 0x2000 and 0x1000, rotate 0x200, a bar-code
    // reader 0x1 and ports 0x800. Classes 3 and 6 add 0x20, class 3 with ports also 0x8; class 5
    // lacks 0x10400 and has 0x1 even without a reader. The last case: 0x30410 + 0x4000 + 0x800 +
    // 0x200 + 0x20 = 0x34E30.
    const FeatureCase cases[] = {
        {"no known product, slots and drives store", kClass0, false, 0, 0x00, 0x0A, 0x35410, 0x80000040, 0x0A},
        // Storage bit 0 (transport elements store media) reports the transport.
        {"class 6 with a bar-code reader, 5 ports, all store", kClass6, true, 5, 0x00, 0x0F, 0x3FC31, 0x800001C0,
         0x0E},
        {"class 5, 2 ports, rotate: bar code announced all the same", kClass5, false, 2, 0x01, 0x0E, 0x27A11,
         0x80000140, 0x0E},
        {"class 3, 1 port: exchange and open", kClass3, false, 1, 0x00, 0x00, 0x30C38, 0x80000140, 0x0E},
        {"storage bit 0 alone is the transport", kClass0, false, 0, 0x00, 0x01, 0x38410, 0x80000040, 0x0A},
        {"storage bit 3 alone is the drive", kClass0, false, 0, 0x00, 0x08, 0x31410, 0x80000040, 0x0A},
        {"storage bit 2 alone is the port", kClass0, false, 0, 0x00, 0x04, 0x32410, 0x80000040, 0x0A},
        {"storage bits 4-7 say nothing", kClass0, false, 0, 0x00, 0xF0, 0x30410, 0x80000040, 0x0A},
        {"no known product with a bar-code reader", kClass0, true, 0, 0x00, 0x00, 0x30411, 0x80000040, 0x0A},
        {"class 5 with the bar-code bit", kClass5, true, 0, 0x00, 0x00, 0x20011, 0x80000040, 0x0A},
        {"class 6 without ports", kClass6, false, 0, 0x00, 0x00, 0x30430, 0x80000040, 0x0A},
        {"class 3 without ports, rotate", kClass3, false, 0, 0x01, 0x00, 0x30630, 0x80000040, 0x0A},
        {"no known product with ports", kClass0, false, 3, 0x00, 0x00, 0x30C10, 0x80000140, 0x0E},
        {"rotate is bit 0 alone", kClass0, false, 0, 0xFE, 0x00, 0x30410, 0x80000040, 0x0A},
        {"class 6 with ports, rotate, no bar code", kClass6, false, 1, 0xFF, 0x02, 0x34E30, 0x800001C0, 0x0E},
    };
    for (const FeatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Start and read see the same number of ports, so the expected flags do not depend on
        // which of the two the miniport goes by.
        ElementMap map = kStartMap;
        map.ieport.count = c.ports;
        startAs(c.product, c.barCodeReader, map);
        scriptReads(map, c.rotateByte, {.storage = c.storage});

        const GET_CHANGER_PARAMETERS p = parametersFrom(getParameters());

        EXPECT_EQ(p.Features0, c.features0) << std::hex << p.Features0;
        EXPECT_EQ(p.Features1, c.features1) << std::hex << p.Features1;
        EXPECT_EQ(p.PositionCapabilities, c.positionCapabilities);
        EXPECT_EQ(p.LockUnlockCapabilities, 0);
        device.expectConsumed();
    }
}

// Each capability byte is masked with 0x0F: 0x3A gives 0x0A, 0xC5 gives 0x05 and 0x10 gives 0x00.
// The reserved bytes between the groups are 0xFF, so an exchange field read four bytes too early
// would come out as 0x0F where 0x0E, 0x00 or 0x07 is expected.
TEST_F(ParametersTest, KeepsTheLowFourBitsOfEachMoveAndExchangeByte) {
    startAs(kClass0);
    scriptReads(kStartMap, 0,
                {.moveFrom = {0xFF, 0x3A, 0xC5, 0x10},
                 .exchangeFrom = {0x1E, 0xF0, 0x8F, 0x07},
                 .reserved = {0xFF, 0xFF, 0xFF, 0xFF}});

    const GET_CHANGER_PARAMETERS p = parametersFrom(getParameters());

    EXPECT_EQ((std::array{p.MoveFromTransport, p.MoveFromSlot, p.MoveFromIePort, p.MoveFromDrive}),
              (std::array<UCHAR, 4>{0x0F, 0x0A, 0x05, 0x00}));
    EXPECT_EQ((std::array{p.ExchangeFromTransport, p.ExchangeFromSlot, p.ExchangeFromIePort, p.ExchangeFromDrive}),
              (std::array<UCHAR, 4>{0x0E, 0x00, 0x0F, 0x07}));
}

// While the map is valid the page feeds the record alone: the record reports the 80 slots and 4
// drives just read, and the map keeps the 40 and 2 of the start.
TEST_F(ParametersTest, LeavesAValidMapAloneEvenWhenThePageDiffers) {
    startAs(kClass0);
    const ELEMENT_ADDRESS_MAP before = miniportData().AddressMap;
    const ElementMap other = {.transport = {0x0000, 2}, .storage = {0x2000, 80}, .ieport = {0x0040, 0},
                              .drive = {0x0200, 4}};
    scriptReads(other);

    const GET_CHANGER_PARAMETERS p = parametersFrom(getParameters());

    EXPECT_EQ(p.NumberStorageElements, 80);
    EXPECT_EQ(p.NumberDataTransferElements, 4);
    const ELEMENT_ADDRESS_MAP& after = miniportData().AddressMap;
    EXPECT_EQ(std::to_array(after.FirstElement), std::to_array(before.FirstElement));
    EXPECT_EQ(std::to_array(after.NumberOfElements), std::to_array(before.NumberOfElements));
    EXPECT_TRUE(after.Valid);
}

// The AllElements entry holds the lowest address. Taken from the fresh page alone it would be
// 0x0030; the refresh keeps the smaller 0x0010 of the start, while the first addresses and counts
// of the four types are replaced.
TEST_F(ParametersTest, RefreshesAStaleMapWithoutResettingItsLowestAddress) {
    startAs(kClass0);
    ASSERT_EQ(miniportData().AddressMap.FirstElement[AllElements], 0x0010);
    miniportData().AddressMap.Valid = FALSE;  // as after a unit attention for changed mode parameters
    // Every first address of the fresh page lies above the old lowest one.
    const ElementMap fresh = {.transport = {0x0030, 1}, .storage = {0x2000, 80}, .ieport = {0x0040, 2},
                              .drive = {0x0200, 4}};
    scriptReads(fresh);

    parametersFrom(getParameters());

    const ELEMENT_ADDRESS_MAP& map = miniportData().AddressMap;
    EXPECT_TRUE(map.Valid);
    EXPECT_EQ(std::to_array(map.FirstElement), (std::array<USHORT, 7>{0x0010, 0x0030, 0x2000, 0x0040, 0x0200, 0, 0}));
    EXPECT_EQ(map.NumberOfElements[ChangerSlot], 80);
    EXPECT_EQ(map.NumberOfElements[ChangerDrive], 4);
}

// The map is updated once page 1Dh has arrived and is not rolled back when page 1Eh or 1Fh fails,
// although the request then returns an error and no data. 0x3000 and 10 differ from the 0x1000 and
// 40 of the start, so they prove the refresh.
TEST_F(ParametersTest, TheRefreshStandsWhenALaterReadFails) {
    for (const Bytes& failing : {kReadTransportGeometry, kReadDeviceCapabilities}) {
        SCOPED_TRACE(test::hexDump(failing));
        startAs(kClass0);
        miniportData().AddressMap.Valid = FALSE;
        const ElementMap fresh = {.transport = {0x0000, 1}, .storage = {0x3000, 10}, .ieport = {0x0040, 2},
                                  .drive = {0x0200, 4}};
        device.expect(kReadElementAddress).replyData(test::elementAddressPage(fresh));
        // Page 1Fh is asked for only after page 1Eh has been read, so that read needs its answer
        // first.
        if (failing == kReadDeviceCapabilities) {
            device.expect(kReadTransportGeometry).replyData(transportGeometryPage(0));
        }
        device.expect(failing).replySense(0x05, 0x24, 0x00);

        const host::ControlResult result = getParameters();

        EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_TRUE(miniportData().AddressMap.Valid);
        EXPECT_EQ(miniportData().AddressMap.FirstElement[ChangerSlot], 0x3000);
        EXPECT_EQ(miniportData().AddressMap.NumberOfElements[ChangerSlot], 10);
        device.expectConsumed();
    }
}

// A failure stops the sequence at once: no step is queued for the reads after it. The counts and
// constants go into the record between the first and the second read, so a later failure leaves
// them in the system buffer, while Information 0 reports no answer bytes to the caller.
TEST_F(ParametersTest, AFailedReadEndsTheRequestWithItsStatus) {
    struct Case {
        const char* name;
        // Also the index of the failing read: 1 means that page 1Dh succeeds and page 1Eh fails.
        int readsBeforeTheFailure;
        bool recordWritten;  // the counts and constants of the first read
    };
    const Case cases[] = {
        {"page 1Dh: the record is untouched", 0, false},
        {"page 1Eh", 1, true},
        {"page 1Fh", 2, true},
    };
    const Bytes reads[] = {kReadElementAddress, kReadTransportGeometry, kReadDeviceCapabilities};
    const Bytes answers[] = {test::elementAddressPage(kStartMap), transportGeometryPage(0),
                             deviceCapabilitiesPage({})};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAs(kClass0);
        for (int i = 0; i < c.readsBeforeTheFailure; ++i) {
            device.expect(reads[i]).replyData(answers[i]);
        }
        device.expect(reads[c.readsBeforeTheFailure]).replySense(0x04, 0x44, 0x00);

        const host::ControlResult result = getParameters();

        EXPECT_EQ(result.status, STATUS_IO_DEVICE_ERROR) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
        ASSERT_EQ(result.systemBuffer.size(), sizeof(GET_CHANGER_PARAMETERS));
        const auto p = test::recordFrom<GET_CHANGER_PARAMETERS>(result.systemBuffer);
        if (c.recordWritten) {
            EXPECT_EQ(p.Size, 60u);
            EXPECT_EQ(p.NumberStorageElements, 40);
        } else {
            EXPECT_TRUE(std::ranges::all_of(result.systemBuffer,
                                            [](std::uint8_t b) { return b == host::kUnwrittenByte; }));
        }
        device.expectConsumed();
    }
}

TEST_F(ParametersTest, EveryAllocationFailureAnswersInsufficientResources) {
    // The allocations in order: request block, then the buffers of 1Dh, 1Eh, 1Fh.
    const Bytes reads[] = {kReadElementAddress, kReadTransportGeometry, kReadDeviceCapabilities};
    const Bytes answers[] = {test::elementAddressPage(kStartMap), transportGeometryPage(0),
                             deviceCapabilitiesPage({})};
    // Failing allocation 1 or 2, the request block or the buffer of page 1Dh, lets no read out;
    // failing allocation 3 lets out one read and allocation 4 two.
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(testing::Message() << "allocation " << failing << " fails");
        startAs(kClass0);
        // The reads whose buffers came before the failing allocation go out.
        for (int i = 0; i + 2 < failing; ++i) {
            device.expect(reads[i]).replyData(answers[i]);
        }
        pool().failNth(failing);

        const host::ControlResult result = getParameters();

        EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
        // The failing allocation is the last one attempted: nothing is retried and no later buffer
        // is asked for.
        EXPECT_EQ(pool().attempts(), static_cast<std::uint64_t>(failing));
        device.expectConsumed();
    }
}

TEST_F(ParametersTest, AnOutputRoomSmallerThanTheAnswerIsRefusedByTheMiniportToo) {
    startAs(kClass0);
    // The host refuses such requests before the miniport; called directly
    // from the entry table, the parameters and product-data routines must
    // refuse them as well, before allocating, sending or writing anything.
    struct Slot {
        const char* name;
        CHANGER_COMMAND_ROUTINE routine;
        ULONG answerSize;
    };
    const Slot slots[] = {
        {"parameters", driver->table().ChangerGetParameters, sizeof(GET_CHANGER_PARAMETERS)},
        {"product data", driver->table().ChangerGetProductData, sizeof(CHANGER_PRODUCT_DATA)},
    };
    for (const Slot& s : slots) {
        // One byte short tests the boundary, a room of 1 a buffer far below it.
        for (const ULONG room : {s.answerSize - 1, 1u}) {
            SCOPED_TRACE(testing::Message() << s.name << ", room " << room);
            std::vector<std::uint8_t> buffer(room, host::kUnwrittenByte);
            IO_STACK_LOCATION stack{};
            stack.Parameters.DeviceIoControl.OutputBufferLength = room;
            IRP irp{};
            irp.AssociatedIrp.SystemBuffer = buffer.data();
            irp.CurrentStackLocation = &stack;
            // Reset for each call, so that zero attempts below speaks of this call alone. Without
            // a request block no command can have gone out either.
            pool().reset();

            EXPECT_EQ(s.routine(changer->deviceObject(), &irp), STATUS_BUFFER_TOO_SMALL);

            EXPECT_EQ(irp.IoStatus.Information, 0u);
            EXPECT_EQ(pool().attempts(), 0u);
            EXPECT_TRUE(std::ranges::all_of(buffer, [](std::uint8_t b) { return b == host::kUnwrittenByte; }));
        }
    }
}

}  // namespace
