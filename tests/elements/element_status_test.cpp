// The element status request end to end: through the class driver to a
// scripted device, checking the READ ELEMENT STATUS blocks of both passes,
// the drive-identifier fallback, the map re-read, short transfers, the
// answer length and that every failure leaves the output room as it was.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "miniport_test.h"
#include "report_builder.h"

namespace {

using elements_test::element;
using elements_test::ReportBuilder;
using test::Bytes;
using test::MiniportTest;

// Scripts a device with the exact commands it should receive and its replies, sends a request
// through the class driver, and checks the status, the answer length and the records. Normally a
// request takes two reads, which scriptBothPasses queues: an 8-byte probe for the report header,
// then a full read sized from it. Tests that leave this pattern queue their own commands, in the
// order they go out. The miniport keeps DriveIdRequest and the address map between requests, so
// tests set them directly to choose a path. The sizes 156 and 100 are the extended and the short
// entry.
constexpr std::uint32_t kTimeout = 200;

// READ ELEMENT STATUS (SMC 0xB8) as the miniport should send it.
Bytes readElementStatus(std::uint8_t typeAndVoltag, std::uint16_t start, std::uint16_t count, std::uint8_t dvcid,
                        std::uint32_t allocation) {
    // Byte 1 holds the element type in its low bits and 0x10 for volume tags, so 0x14 means drives
    // with tags. Multi-byte fields go high byte first: an allocation of 504 becomes 00 01 F8.
    return {0xB8,
            typeAndVoltag,
            static_cast<std::uint8_t>(start >> 8),
            static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count),
            dvcid,
            static_cast<std::uint8_t>(allocation >> 16),
            static_cast<std::uint8_t>(allocation >> 8),
            static_cast<std::uint8_t>(allocation),
            0x00,
            0x00};
}

// The type is taken as a number and cast, so that tests can send values beyond the enumeration,
// such as 7.
CHANGER_READ_ELEMENT_STATUS request(ULONG type, ULONG address, ULONG count, BOOLEAN volumeTags) {
    CHANGER_READ_ELEMENT_STATUS r{};
    r.ElementList.Element.ElementType = static_cast<ELEMENT_TYPE>(type);
    r.ElementList.Element.ElementAddress = address;
    r.ElementList.NumberOfElements = count;
    r.VolumeTagInfo = volumeTags;
    return r;
}

// The report must hold at least the 8 header bytes; their byte count still describes the whole
// report.
Bytes headerOf(const Bytes& report) { return Bytes(report.begin(), report.begin() + 8); }

std::string slotLabel(unsigned slot) {
    // Eight characters and the terminator, enough for slot numbers up to 9999.
    char label[9];
    std::snprintf(label, sizeof label, "TAPE%04u", slot);
    return label;
}

// `count` full slots from 0x1000 + first, labelled TAPE0000, TAPE0001, ...
Bytes slotReport(std::uint16_t first, std::uint16_t count, std::uint16_t descriptorLength = 52) {
    // Labels follow the slot number, not the position in the report: first = 3 puts TAPE0003 at
    // 0x1003. They are in the report even when the request does not ask for them.
    ReportBuilder b;
    b.page(ChangerSlot, descriptorLength, true);
    for (std::uint16_t i = 0; i < count; i++) {
        b.add(element(static_cast<std::uint16_t>(0x1000 + first + i)).full().label(slotLabel(first + i)));
    }
    return b.build();
}

// Three fields run together: 8 bytes of vendor, 16 of product and 10 of serial number.
const std::string kIdentifier = "VENDOR01PRODUCT-MODEL-01SERIAL0123";  // 34 bytes

// The first drive has a cartridge, a label and an identifier, the second has none of them, so one
// report covers both a filled and a bare descriptor.
Bytes driveReport() {
    return ReportBuilder().page(ChangerDrive, 88, true)
        .add(element(0x0100).full().label("TAPE0100").id(34, kIdentifier))
        .add(element(0x0101))
        .build();
}

class ElementStatusTest : public MiniportTest {
protected:
    // The base class must set up the device before it can be started. Tests then begin with a
    // valid map and with drive identifiers on.
    void SetUp() override {
        MiniportTest::SetUp();
        startDevice();
    }

    // The two passes: the 8-byte probe answered with the report's header,
    // then the full read of the report's size answered with the report.
    void scriptBothPasses(const Bytes& probeCdb, const Bytes& report) {
        // The two commands differ in the allocation length alone. Two slots give 8 + 8 + 2 * 52 =
        // 120 bytes, so bytes 7 to 9 become 00 00 78.
        Bytes fullCdb = probeCdb;
        fullCdb[7] = static_cast<std::uint8_t>(report.size() >> 16);
        fullCdb[8] = static_cast<std::uint8_t>(report.size() >> 8);
        fullCdb[9] = static_cast<std::uint8_t>(report.size());
        device.expect(probeCdb).dataIn(8).timeout(kTimeout).replyData(headerOf(report));
        device.expect(fullCdb).dataIn(static_cast<std::uint32_t>(report.size())).timeout(kTimeout).replyData(report);
    }

    host::ControlResult get(const CHANGER_READ_ELEMENT_STATUS& r, ULONG outputLength) {
        return control(IOCTL_CHANGER_GET_ELEMENT_STATUS, r, outputLength);
    }

    // A failed request writes nothing: the system buffer still holds the
    // request record and the host's filler.
    static void expectUntouched(const host::ControlResult& result, const CHANGER_READ_ELEMENT_STATUS& r) {
        EXPECT_EQ(result.information, 0u);
        // Without this, a refusal by the class driver would pass as an untouched buffer although
        // the miniport had not run.
        ASSERT_TRUE(result.reachedMiniport);
        // Input and output share one buffer in a buffered request, so the expected content is
        // filler with the request record laid over its start.
        Bytes expected(result.systemBuffer.size(), host::kUnwrittenByte);
        std::memcpy(expected.data(), &r, sizeof r);
        EXPECT_EQ(result.systemBuffer, expected) << "the output room was written";
    }

    CHANGER_ELEMENT_STATUS_EX entry(const host::ControlResult& result, std::size_t i) {
        return test::recordFrom<CHANGER_ELEMENT_STATUS_EX>(result.output, i * sizeof(CHANGER_ELEMENT_STATUS_EX));
    }
};

TEST_F(ElementStatusTest, SlotsWithLabelsInTwoPasses) {
    // The probe's header announces 0x1F0 bytes: a 504-byte report (ten
    // 48-byte descriptors, and padding that the walk never reaches).
    Bytes report = slotReport(3, 10, 48);
    // Header, page header and descriptors take 8 + 8 + 10 * 48 = 496 bytes; padding brings it to
    // 504. The byte count excludes the 8 header bytes, so it is 504 - 8 = 0x1F0.
    report.resize(504, 0);
    report[5] = 0x00;
    report[6] = 0x01;
    report[7] = 0xF0;
    device.expect({0xB8, 0x12, 0x10, 0x03, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00})
        .dataIn(8).timeout(kTimeout).replyData(headerOf(report));
    // The same command with the length 0x1F0 + 8 = 0x1F8: the miniport has to add the header back
    // to the announced count.
    device.expect({0xB8, 0x12, 0x10, 0x03, 0x00, 0x0A, 0x00, 0x00, 0x01, 0xF8, 0x00, 0x00})
        .dataIn(504).timeout(kTimeout).replyData(report);

    auto r = request(ChangerSlot, 3, 10, TRUE);
    auto result = get(r, 10 * 156);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 10u * 156);
    // The last entry catches a walk with the wrong step. With 52 bytes in place of the announced
    // 48 it would be 36 bytes off by then.
    for (std::size_t i : {0u, 9u}) {
        CHANGER_ELEMENT_STATUS_EX e = entry(result, i);
        EXPECT_EQ(e.Element.ElementType, ChangerSlot);
        EXPECT_EQ(e.Element.ElementAddress, 3 + i);
        EXPECT_EQ(e.Flags, ELEMENT_STATUS_FULL | ELEMENT_STATUS_PVOLTAG);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.PrimaryVolumeID), 8), slotLabel(3 + i));
    }
}

TEST_F(ElementStatusTest, DrivesAskForIdentifiersAndForceVolumeTags) {
    // Precondition: the identifiers are on after the start, or the probe below would not carry the
    // DVCID bit.
    ASSERT_EQ(miniportData().DriveIdRequest, TRUE);
    // 0x14 has the volume tag bit set although the request says FALSE, because asking for
    // identifiers (byte 6 is 0x01) forces it.
    scriptBothPasses({0xB8, 0x14, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00}, driveReport());

    auto result = get(request(ChangerDrive, 0, 2, FALSE), 2 * 156);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 2u * 156);
    CHANGER_ELEMENT_STATUS_EX e = entry(result, 0);
    // Identifiers were asked for; labels were not, so none is copied.
    EXPECT_EQ(e.Flags, ELEMENT_STATUS_FULL | ELEMENT_STATUS_PRODUCT_DATA);
    EXPECT_EQ(e.PrimaryVolumeID[0], 0);
    // The 34-byte identifier is split by position: vendor from byte 0, serial number from byte 24.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.VendorIdentification), 8), "VENDOR01");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.SerialNumber), 10), "SERIAL0123");
    EXPECT_EQ(entry(result, 1).Element.ElementAddress, 1u);
}

TEST_F(ElementStatusTest, DrivesWithoutIdentifiersOnceTheyAreOff) {
    // Puts the device in the state that a refusal would leave. The probe then drops both the DVCID
    // bit and the forced volume tags.
    miniportData().DriveIdRequest = FALSE;
    scriptBothPasses({0xB8, 0x04, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}, driveReport());
    auto result = get(request(ChangerDrive, 0, 2, FALSE), 2 * 156);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
}

TEST_F(ElementStatusTest, AllElementsNeverAsksForIdentifiersAndIsNotValidated) {
    // Starts at the lowest address plus the relative address; 0x2000 lies
    // beyond every element and still goes to the device.
    Bytes report = ReportBuilder().page(ChangerTransport, 52).add(element(0x0000)).build();
    scriptBothPasses(readElementStatus(0x00, 0x2000, 1, 0x00, 8), report);
    auto result = get(request(AllElements, 0x2000, 1, FALSE), 156);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    // The entry's type comes from the page in the report, not from the AllElements of the request.
    EXPECT_EQ(entry(result, 0).Element.ElementType, ChangerTransport);
}

TEST_F(ElementStatusTest, OnlyTheLow16BitsOfAddressAndCountAreSent) {
    // 65,538 is 0x10002, so the device is asked for 2 elements; address 0x10003 likewise becomes
    // slot 3, at 0x1003.
    const ULONG count = (1u << 16) + 2;
    scriptBothPasses(readElementStatus(0x02, 0x1003, 0x0002, 0x00, 8), slotReport(3, 2));
    auto result = get(request(ChangerSlot, 0x00010003, count, FALSE), count * 156);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    // The answer length follows the request, not what the device reported.
    EXPECT_EQ(result.information, ULONG_PTR{count} * 156);
    EXPECT_EQ(entry(result, 1).Element.ElementAddress, 4u);
}

TEST_F(ElementStatusTest, ShortEntriesBelowTheExtendedRoom) {
    const ULONG count = (1u << 16) + 2;
    scriptBothPasses(readElementStatus(0x02, 0x1000, 0x0002, 0x00, 8), slotReport(0, 2));
    // One byte short of the room for extended entries makes all of them short, while the device
    // still gets the same two commands.
    auto result = get(request(ChangerSlot, 0, count, FALSE), count * 156 - 1);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, ULONG_PTR{count} * 100);
    // Short entries lie 100 bytes apart, so the second starts at offset 100.
    auto second = test::recordFrom<CHANGER_ELEMENT_STATUS>(result.output, 100);
    EXPECT_EQ(second.Element.ElementAddress, 1u);
}

TEST_F(ElementStatusTest, EntryFormAtTheBoundary) {
    struct Row {
        ULONG outputLength;
        ULONG_PTR information;
    };
    // Room for 468 bytes gives three extended entries; 467 and 300 both give three short ones, 300
    // bytes. Below 300 the request is refused, which a later test covers.
    for (Row row : {Row{3 * 156, 3 * 156}, Row{3 * 156 - 1, 3 * 100}, Row{3 * 100, 3 * 100}}) {
        scriptBothPasses(readElementStatus(0x02, 0x1000, 3, 0x00, 8), slotReport(0, 3));
        auto result = get(request(ChangerSlot, 0, 3, FALSE), row.outputLength);
        EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, row.information) << "output room " << row.outputLength;
    }
}

// ---------------------------------------------------------------------------
// Drive identifiers: the device's first refusal turns them off for good
// ---------------------------------------------------------------------------

constexpr std::uint8_t kInvalidFieldInCdb = 0x24;

TEST_F(ElementStatusTest, ProbeRefusedWithIdentifiersIsRepeatedWithout) {
    Bytes report = driveReport();
    // Sense key 0x05 is an illegal request; with this additional code it says that the device does
    // not know a field of the command.
    device.expect(readElementStatus(0x14, 0x0100, 2, 0x01, 8)).replySense(0x05, kInvalidFieldInCdb, 0);
    // The repeated probe loses the volume tag bit too, 0x14 becoming 0x04, since the tags were
    // there for the identifiers and the caller asked for none.
    scriptBothPasses(readElementStatus(0x04, 0x0100, 2, 0x00, 8), report);

    auto result = get(request(ChangerDrive, 0, 2, FALSE), 2 * 156);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(miniportData().DriveIdRequest, FALSE);
    EXPECT_EQ(device.seen().size(), 2u + 3u);  // the start, then three READ ELEMENT STATUS
}

TEST_F(ElementStatusTest, FullReadRefusedWithIdentifiersIsRepeatedWithout) {
    Bytes report = driveReport();
    const auto size = static_cast<std::uint32_t>(report.size());
    device.expect(readElementStatus(0x14, 0x0100, 2, 0x01, 8)).dataIn(8).replyData(headerOf(report));
    // The device accepted the probe and refuses the second pass.
    device.expect(readElementStatus(0x14, 0x0100, 2, 0x01, size)).replySense(0x05, kInvalidFieldInCdb, 0);
    // The full read alone is repeated, without a new probe, because the size is already known. The
    // volume tag bit stays, since the caller asked for labels.
    device.expect(readElementStatus(0x14, 0x0100, 2, 0x00, size)).dataIn(size).replyData(report);

    auto result = get(request(ChangerDrive, 0, 2, TRUE), 2 * 156);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(miniportData().DriveIdRequest, FALSE);
    // The labels were asked for this time.
    EXPECT_EQ(entry(result, 0).Flags & ELEMENT_STATUS_PVOLTAG, ELEMENT_STATUS_PVOLTAG);
}

TEST_F(ElementStatusTest, RefusedSlotRequestAlsoTurnsIdentifiersOff) {
    // A slot probe carries no DVCID, so dropping identifiers leaves the command unchanged and the
    // same bytes are expected again.
    Bytes slotProbe = readElementStatus(0x12, 0x1000, 1, 0x00, 8);
    device.expect(slotProbe).replySense(0x05, kInvalidFieldInCdb, 0);
    scriptBothPasses(slotProbe, slotReport(0, 1));
    EXPECT_EQ(get(request(ChangerSlot, 0, 1, TRUE), 156).status, STATUS_SUCCESS);
    // The miniport does not look at which element type was refused; the first refusal clears the
    // flag for the device.
    EXPECT_EQ(miniportData().DriveIdRequest, FALSE);

    // A later drive request carries no DVCID.
    scriptBothPasses(readElementStatus(0x04, 0x0100, 2, 0x00, 8), driveReport());
    EXPECT_EQ(get(request(ChangerDrive, 0, 2, FALSE), 2 * 156).status, STATUS_SUCCESS);
}

TEST_F(ElementStatusTest, ProbeRefusedWithoutIdentifiersFetchesTheHeaderAlone) {
    // With identifiers already off there is nothing left to drop, so the refusal takes the other
    // path: the report is taken to be 8 bytes long.
    miniportData().DriveIdRequest = FALSE;
    Bytes probe = readElementStatus(0x02, 0x1000, 2, 0x00, 8);
    device.expect(probe).replySense(0x05, kInvalidFieldInCdb, 0);
    // The same command once more, as the full read of an 8-byte report.
    device.expect(probe).dataIn(8).timeout(kTimeout).replyData(headerOf(slotReport(0, 2)));

    auto result = get(request(ChangerSlot, 0, 2, FALSE), 2 * 156);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(result.information, 2u * 156);
    EXPECT_EQ(result.output, Bytes(2 * 156, 0)) << "a header alone yields no entries";
}

TEST_F(ElementStatusTest, ProbeAndHeaderReadBothRefused) {
    miniportData().DriveIdRequest = FALSE;
    Bytes probe = readElementStatus(0x02, 0x1000, 2, 0x00, 8);
    // The first refusal answers the probe, the second the full read of 8 bytes, and then the
    // request gives up.
    device.expect(probe).replySense(0x05, kInvalidFieldInCdb, 0).times(2);

    auto r = request(ChangerSlot, 0, 2, FALSE);
    auto result = get(r, 2 * 156);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << host::formatStatus(result.status);
    expectUntouched(result, r);
}

TEST_F(ElementStatusTest, AtMostThreeReadsWhenEverythingIsRefused) {
    device.expect(readElementStatus(0x14, 0x0100, 1, 0x01, 8)).replySense(0x05, kInvalidFieldInCdb, 0);
    // The first of these is the probe without identifiers, the second the 8-byte read that follows
    // its refusal. A fourth command would find nothing scripted.
    device.expect(readElementStatus(0x04, 0x0100, 1, 0x00, 8)).replySense(0x05, kInvalidFieldInCdb, 0).times(2);

    auto r = request(ChangerDrive, 0, 1, FALSE);
    auto result = get(r, 156);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << host::formatStatus(result.status);
    expectUntouched(result, r);
}

// ---------------------------------------------------------------------------
// The map, and the checks that come before anything is sent
// ---------------------------------------------------------------------------

TEST_F(ElementStatusTest, InvalidMapIsReadAgainFirst) {
    miniportData().AddressMap.Valid = FALSE;
    test::ElementMap moved = test::defaultElementMap();
    // Moving the slots to 0x2000 shows which map was used: with the old one the probe would start
    // at 0x1001.
    moved.storage.first = 0x2000;
    device.expect(test::modeSenseElementAddressCdb()).dataIn(24).replyData(test::elementAddressPage(moved));
    Bytes report = ReportBuilder().page(ChangerSlot, 52).add(element(0x2001)).build();
    scriptBothPasses(readElementStatus(0x02, 0x2001, 1, 0x00, 8), report);

    auto result = get(request(ChangerSlot, 1, 1, FALSE), 156);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(miniportData().AddressMap.Valid, TRUE);
    // The device address 0x2001 is turned back with the new map: 0x2001 - 0x2000 = 1.
    EXPECT_EQ(entry(result, 0).Element.ElementAddress, 1u);
}

TEST_F(ElementStatusTest, FailedMapReadAnswersInsufficientResources) {
    miniportData().AddressMap.Valid = FALSE;
    // The same sense on the full read answers STATUS_IO_DEVICE_ERROR; during the map read the
    // device's reason is not passed on.
    device.expect(test::modeSenseElementAddressCdb()).replySense(0x04, 0x44, 0x00);  // hardware error

    auto r = request(ChangerSlot, 0, 1, FALSE);
    auto result = get(r, 156);
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << host::formatStatus(result.status);
    expectUntouched(result, r);
}

TEST_F(ElementStatusTest, ElementsOutsideTheMapSendNothing) {
    struct Row {
        ULONG type;
        ULONG address;
    };
    // Slot 40 and drive 2 are one past the last, since numbering starts at zero. Doors and keypads
    // have no elements in the map, and the last two types lie outside it.
    for (Row row : {Row{ChangerSlot, 40}, Row{ChangerDrive, 2}, Row{ChangerDoor, 0}, Row{ChangerKeypad, 0},
                    Row{7, 0}, Row{0xFFFFFFFF, 0}}) {
        pool().reset();
        auto r = request(row.type, row.address, 1, FALSE);
        auto result = get(r, 156);
        EXPECT_EQ(result.status, STATUS_ILLEGAL_ELEMENT_ADDRESS) << "type " << row.type << " address "
                                                                 << row.address;
        expectUntouched(result, r);
        // Sending a command takes pool blocks, so no attempt at all shows that the check came
        // before the command was prepared.
        EXPECT_EQ(pool().attempts(), 0u) << "type " << row.type;
    }
}

TEST_F(ElementStatusTest, TypesBeyondTheMapAreRefusedBeforeAStaleMapIsReadAgain) {
    // No MODE SENSE is scripted: the scripted device fails the test if one is sent.
    for (ULONG type : {7u, 9u, 0xFFFFFFFFu}) {
        // Set again in each round, so that every type meets a stale map and would trigger a read
        // if the map came first. A type past the keypad must also not be used as an index into the
        // map.
        miniportData().AddressMap.Valid = FALSE;
        pool().reset();
        auto r = request(type, 0, 1, FALSE);
        auto result = get(r, 156);
        EXPECT_EQ(result.status, STATUS_ILLEGAL_ELEMENT_ADDRESS) << "type " << type;
        expectUntouched(result, r);
        EXPECT_EQ(pool().attempts(), 0u) << "type " << type;
    }
}

TEST_F(ElementStatusTest, OutputRoomBelowTheCountIsRefusedByTheMiniportToo) {
    // The class driver refuses this before the miniport sees it; called
    // directly, the miniport refuses it itself.
    pool().reset();
    auto r = request(ChangerSlot, 0, 3, FALSE);
    // 299 is one byte less than three short entries need, 3 * 100.
    Bytes systemBuffer(299, host::kUnwrittenByte);
    std::memcpy(systemBuffer.data(), &r, sizeof r);
    // The request is laid out by hand as the class driver would pass it, with the input record at
    // the start of the shared buffer.
    IO_STACK_LOCATION stack{};
    stack.Parameters.DeviceIoControl.InputBufferLength = sizeof r;
    stack.Parameters.DeviceIoControl.OutputBufferLength = 299;
    stack.Parameters.DeviceIoControl.IoControlCode = IOCTL_CHANGER_GET_ELEMENT_STATUS;
    IRP irp{};
    irp.AssociatedIrp.SystemBuffer = systemBuffer.data();
    irp.CurrentStackLocation = &stack;

    // Refused before the stale map would be read again: nothing is sent.
    miniportData().AddressMap.Valid = FALSE;
    // Calling through the driver's table goes around the class driver's own length check.
    EXPECT_EQ(driver->table().ChangerGetElementStatus(changer->deviceObject(), &irp), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(irp.IoStatus.Information, 0u);
    EXPECT_EQ(pool().attempts(), 0u);
}

// ---------------------------------------------------------------------------
// Short transfers and failures of the full read
// ---------------------------------------------------------------------------

TEST_F(ElementStatusTest, ShortProbeReadsTheMissingHeaderBytesAsZero) {
    // Four header bytes arrive: no byte count, so the report is the header.
    Bytes report = slotReport(0, 2);
    // The byte count sits in bytes 5 to 7, which do not arrive. Read as zero it gives a report of
    // 0 + 8 bytes, so the full read is the same command as the probe.
    device.expect(readElementStatus(0x02, 0x1000, 2, 0x00, 8)).dataIn(8).replyData(Bytes(report.begin(), report.begin() + 4));
    device.expect(readElementStatus(0x02, 0x1000, 2, 0x00, 8)).dataIn(8).replyData(headerOf(report));

    auto result = get(request(ChangerSlot, 0, 2, FALSE), 2 * 156);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    // The header announces 112 more bytes that were not read. The walk has to stop at what
    // arrived, and the answer length still follows the request.
    EXPECT_EQ(result.information, 2u * 156);
}

TEST_F(ElementStatusTest, ShortFullReadIsTranslatedAsASuccess) {
    Bytes report = slotReport(0, 3);
    Bytes promised = headerOf(report);
    // Three slots make 172 bytes and a byte count of 164; adding 52 gives 216, which still fits in
    // the low byte without a carry.
    promised[7] = static_cast<std::uint8_t>(promised[7] + 52);  // one descriptor more than will come
    const auto size = static_cast<std::uint32_t>(report.size() + 52);
    device.expect(readElementStatus(0x02, 0x1000, 3, 0x00, 8)).replyData(promised);
    // The read asks for 224 bytes and gets 172. The walk is bound by the bytes that came, so the
    // three complete descriptors are translated.
    device.expect(readElementStatus(0x02, 0x1000, 3, 0x00, size)).dataIn(size).replyData(report);

    auto result = get(request(ChangerSlot, 0, 3, FALSE), 3 * 156);
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    EXPECT_EQ(entry(result, 2).Element.ElementAddress, 2u);
}

TEST_F(ElementStatusTest, FailedFullReadLeavesTheOutputRoomAlone) {
    Bytes report = slotReport(0, 2);
    const auto size = static_cast<std::uint32_t>(report.size());
    device.expect(readElementStatus(0x02, 0x1000, 2, 0x00, 8)).replyData(headerOf(report));
    // The probe succeeded and the second pass fails, so entries must not be written before the
    // whole report is in.
    device.expect(readElementStatus(0x02, 0x1000, 2, 0x00, size)).replySense(0x04, 0x44, 0x00);

    auto r = request(ChangerSlot, 0, 2, FALSE);
    auto result = get(r, 2 * 156);
    EXPECT_EQ(result.status, STATUS_IO_DEVICE_ERROR) << host::formatStatus(result.status);
    expectUntouched(result, r);
}

TEST_F(ElementStatusTest, FailedProbeEndsTheRequest) {
    // An unreachable device is not a refusal of the command: nothing is repeated, and the
    // identifiers stay on, as checked below.
    device.expect(readElementStatus(0x02, 0x1000, 2, 0x00, 8)).replyUnreachable();
    auto r = request(ChangerSlot, 0, 2, FALSE);
    auto result = get(r, 2 * 156);
    EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED) << host::formatStatus(result.status);
    EXPECT_EQ(miniportData().DriveIdRequest, TRUE);
    expectUntouched(result, r);
}

// ---------------------------------------------------------------------------
// A device that announces more than the request can use
// ---------------------------------------------------------------------------

// The full read is sized by the request: the report header, a page header
// per element type it can return, 1,024 bytes per element asked for, never
// past the 24-bit allocation length; the device's byte count only shrinks it.
TEST_F(ElementStatusTest, FullReadIsCappedByWhatTheRequestCanUse) {
    struct Case {
        const char* what;
        ULONG type;
        ULONG count;
        std::uint32_t announced;  // the probe's BYTE COUNT OF REPORT AVAILABLE
        std::uint32_t expected;   // buffer and allocation length of the full read
    };
    // One slot may use 8 + 8 + 1,024 = 1,040 bytes. The third row announces 1,031, which with the
    // header makes 1,039 and wins by one byte. In the last row 16 + 16,384 * 1,024 = 16,777,232
    // exceeds the 24-bit limit of 16,777,215 and would wrap to 16.
    const Case cases[] = {
        {"one slot, the largest byte count", ChangerSlot, 1, 0xFFFFFF, 8 + 8 + 1024},
        {"every type, two elements", AllElements, 2, 0xFFFFFF, 8 + 4 * 8 + 2 * 1024},
        {"a byte count just under the cap is believed", ChangerSlot, 1, 8 + 1024 - 1, 8 + 8 + 1024 - 1},
        {"the cap past 24 bits is cut to FFFFFFh, not wrapped", ChangerSlot, 16384, 0xFFFFFF, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint16_t start = c.type == AllElements ? 0x0000 : 0x1000;
        const std::uint8_t typeCode = static_cast<std::uint8_t>(c.type);
        // The report itself is small and well formed; what is exaggerated is the byte count in the
        // probe's answer.
        Bytes report = c.type == AllElements
                           ? ReportBuilder().page(ChangerTransport, 52).add(element(0x0000)).build()
                           : slotReport(0, 1);
        Bytes lyingHeader = headerOf(report);
        // Bytes 5 to 7 are overwritten in the copy, so the reply to the full read keeps its true
        // count.
        elements_test::put24(lyingHeader, 5, c.announced);
        device.expect(readElementStatus(typeCode, start, static_cast<std::uint16_t>(c.count), 0x00, 8))
            .replyData(lyingHeader);
        device.expect(readElementStatus(typeCode, start, static_cast<std::uint16_t>(c.count), 0x00, c.expected))
            .dataIn(c.expected)
            .replyData(report);
        // Clears the record of the start and of the previous case, so that the largest block found
        // below belongs to this request.
        pool().reset();

        auto result = get(request(c.type, 0, c.count, FALSE), c.count * 156);
        ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
        EXPECT_TRUE(device.consumed());
        EXPECT_EQ(entry(result, 0).Element.ElementType, c.type == AllElements ? ChangerTransport : ChangerSlot)
            << "the report that came is translated";
        std::uint32_t largest = 0;
        for (const host::PoolRequest& block : pool().requests()) {
            largest = std::max(largest, static_cast<std::uint32_t>(block.bytes));
        }
        // The buffer is checked as well as the command: a small allocation length with a buffer
        // sized by the device would pass the script but fail here.
        EXPECT_EQ(largest, c.expected) << "the largest pool block of the request";
        // Leaves the next case a script of its own.
        device.clearScript();
    }
}

// ---------------------------------------------------------------------------
// Every allocation failed in turn
// ---------------------------------------------------------------------------

TEST_F(ElementStatusTest, EachAllocationFailureAnswersInsufficientResources) {
    // With a stale map: its request block and buffer, then the probe's
    // buffer and block, then the report's buffer and block.
    Bytes report = slotReport(0, 1);
    const int allocations = 6;
    for (int n = 1; n <= allocations; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        miniportData().AddressMap.Valid = FALSE;
        // The commands must match how far the request gets. Allocations 1 and 2 fail before the
        // map is read, 3 and 4 after it but before the probe, 5 and 6 after the probe.
        if (n >= 3) {
            device.expect(test::modeSenseElementAddressCdb()).replyData(test::elementAddressPage(test::defaultElementMap()));
        }
        if (n >= 5) {
            device.expect(readElementStatus(0x02, 0x1000, 1, 0x00, 8)).replyData(headerOf(report));
        }
        pool().reset();
        // The count starts at the reset just above, so n refers to this request's allocations and
        // not to those of the start.
        pool().failNth(n);
        auto r = request(ChangerSlot, 0, 1, FALSE);
        auto result = get(r, 156);
        EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << host::formatStatus(result.status);
        expectUntouched(result, r);
        // The commands due before the failure were really sent, so the request failed at the
        // intended step and not earlier.
        EXPECT_TRUE(device.consumed());
        device.clearScript();
    }
    // And with no failure the same request takes exactly that many.
    pool().reset();
    miniportData().AddressMap.Valid = FALSE;
    device.expect(test::modeSenseElementAddressCdb()).replyData(test::elementAddressPage(test::defaultElementMap()));
    scriptBothPasses(readElementStatus(0x02, 0x1000, 1, 0x00, 8), report);
    EXPECT_EQ(get(request(ChangerSlot, 0, 1, FALSE), 156).status, STATUS_SUCCESS);
    // Ties the loop's bound to the code: if the request took one more allocation, this would fail
    // and show that the loop no longer covers them all.
    EXPECT_EQ(pool().allocations(), static_cast<std::uint64_t>(allocations));
}

}  // namespace
