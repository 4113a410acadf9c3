// MOVE MEDIUM, EXCHANGE MEDIUM and POSITION TO ELEMENT through the host:
// the command blocks, the element checks that come before any allocation,
// the flip rules, timeouts, WriteToDevice and the answer lengths.
#include <vector>

#include "miniport_test.h"

namespace {

using test::Bytes;
using test::MiniportTest;

// The extension's default timeout, unlike every fixed timeout of the miniport.
constexpr std::uint32_t kDeviceTimeout = 450;

// Copies the record's memory as it lies, trailing padding included, so the length equals sizeof. A
// move record has three 8-byte elements and a one-byte flip, 25 bytes, padded to 28.
template <class Record>
Bytes bytesOf(const Record& record) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

// All three elements have the same type, so swapped arguments still compile; the order is
// transport, source, destination. Flip is left FALSE unless a case is about it, because a move
// with a non-zero flip is refused.
CHANGER_MOVE_MEDIUM move(CHANGER_ELEMENT transport, CHANGER_ELEMENT source, CHANGER_ELEMENT destination,
                         BOOLEAN flip = FALSE) {
    CHANGER_MOVE_MEDIUM request{};
    request.Transport = transport;
    request.Source = source;
    request.Destination = destination;
    request.Flip = flip;
    return request;
}

// The cartridge at source goes to destination1, and the one that was there goes on to
// destination2. Unlike a move, an exchange accepts flips, one for each of the two cartridges.
CHANGER_EXCHANGE_MEDIUM exchange(CHANGER_ELEMENT transport, CHANGER_ELEMENT source, CHANGER_ELEMENT destination1,
                                 CHANGER_ELEMENT destination2, BOOLEAN flip1 = FALSE, BOOLEAN flip2 = FALSE) {
    CHANGER_EXCHANGE_MEDIUM request{};
    request.Transport = transport;
    request.Source = source;
    request.Destination1 = destination1;
    request.Destination2 = destination2;
    request.Flip1 = flip1;
    request.Flip2 = flip2;
    return request;
}

// Position has a destination but no source, which makes its record the shortest of the three: two
// elements and a flip, 20 bytes with padding.
CHANGER_SET_POSITION position(CHANGER_ELEMENT transport, CHANGER_ELEMENT destination, BOOLEAN flip = FALSE) {
    CHANGER_SET_POSITION request{};
    request.Transport = transport;
    request.Destination = destination;
    request.Flip = flip;
    return request;
}

// The number is zero-based within its type and is not a device address. The miniport adds the
// first address of the type, so slot(3) becomes 0x1003 under the map that SetUp starts with.
constexpr CHANGER_ELEMENT picker(ULONG n) { return {ChangerTransport, n}; }
constexpr CHANGER_ELEMENT slot(ULONG n) { return {ChangerSlot, n}; }
constexpr CHANGER_ELEMENT port(ULONG n) { return {ChangerIEPort, n}; }
constexpr CHANGER_ELEMENT drive(ULONG n) { return {ChangerDrive, n}; }
// Takes the type as a plain number, for types the four helpers above don't cover: AllElements,
// doors, keypads, and values past the keypad such as 7 or 0xFFFFFFFF.
constexpr CHANGER_ELEMENT typed(ULONG type, ULONG n) { return {static_cast<ELEMENT_TYPE>(type), n}; }

// A control code with its record already flattened to bytes, so that one table can hold moves,
// exchanges and positions side by side.
struct Request {
    ULONG code;
    Bytes input;
};

// Each of these three wrappers accepts a single record type and supplies the matching control
// code, so a table row can't pair a record with the wrong code.
Request moveRequest(const CHANGER_MOVE_MEDIUM& r) { return {IOCTL_CHANGER_MOVE_MEDIUM, bytesOf(r)}; }
Request exchangeRequest(const CHANGER_EXCHANGE_MEDIUM& r) { return {IOCTL_CHANGER_EXCHANGE_MEDIUM, bytesOf(r)}; }
Request positionRequest(const CHANGER_SET_POSITION& r) { return {IOCTL_CHANGER_SET_POSITION, bytesOf(r)}; }

// What one command looked like to the class driver.
struct Sent {
    std::uint32_t timeout;
    bool writeToDevice;
    base::DataDirection direction;
};

// Starts a device with a known map and timeout for each test and records what the class driver was
// handed. Tests that need another map drop the changer and start again; the new one has no trace
// set, so they must not rely on sent.
class MovementTest : public MiniportTest {
protected:
    void SetUp() override {
        MiniportTest::SetUp();
        // One picker at 0x0000, 40 slots at 0x1000, 5 ports at 0x0010, 2 drives at 0x0100.
        startDevice(test::defaultElementMap(), {}, {.defaultTimeoutSeconds = kDeviceTimeout});
        // Set only after the device has started, so the start commands don't show up in sent and a
        // test can expect one entry for each request.
        changer->setTrace([this](const host::TraceEvent& event) {
            sent.push_back({event.timeoutSeconds, event.writeToDevice, event.direction});
        });
    }

    host::ControlResult send(const Request& request) {
        // The answer is the request record itself, so the output room is its size.
        return control(request.code, request.input, static_cast<ULONG>(request.input.size()));
    }

    // Grows with every traced command; a test that looks at it by index has to clear it before
    // each request.
    std::vector<Sent> sent;
};

struct CommandCase {
    const char* name;
    Request request;
    Bytes cdb;
    std::uint32_t timeout;
    bool writeToDevice;
    // Written as a literal in the rows (28, 36 or 20), not as sizeof, so that a change in a
    // record's layout fails the test instead of moving the expectation along with it.
    ULONG_PTR answerLength;
};

TEST_F(MovementTest, SendsTheCommandBlockAndAnswersTheRequestRecord) {
    // Addresses in the blocks are the type's first address plus the number, high byte first: slot
    // 39 is 0x1000 + 39 = 0x1027 and port 4 is 0x0010 + 4 = 0x0014. Numbers are cut to 16 bits
    // before that, so slot 0x10003 is slot 3 and gives 0x1003. Position stands apart from the
    // other two with its fixed 200 second timeout and WriteToDevice set.
    const CommandCase cases[] = {
        {"move picker 0, slot 3 to drive 1", moveRequest(move(picker(0), slot(3), drive(1))),
         {0xA5, 0x00, 0x00, 0x00, 0x10, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, kDeviceTimeout, false, 28},
        {"move port 4 to slot 39", moveRequest(move(picker(0), port(4), slot(39))),
         {0xA5, 0x00, 0x00, 0x00, 0x00, 0x14, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00}, kDeviceTimeout, false, 28},
        {"move: the transport's own type is ignored",
         moveRequest(move(slot(0), slot(3), drive(1))),
         {0xA5, 0x00, 0x00, 0x00, 0x10, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, kDeviceTimeout, false, 28},
        {"move: only the low 16 bits of an address count",
         moveRequest(move(picker(0x10000), slot(0x10003), drive(0xFFFF0001))),
         {0xA5, 0x00, 0x00, 0x00, 0x10, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, kDeviceTimeout, false, 28},
        {"exchange slot 3 to drive 1, drive 0 to slot 5",
         exchangeRequest(exchange(picker(0), slot(3), drive(1), slot(5))),
         {0xA6, 0x00, 0x00, 0x00, 0x10, 0x03, 0x01, 0x01, 0x10, 0x05, 0x00, 0x00}, kDeviceTimeout, false, 36},
        {"exchange with addresses above 16 bits and a transport typed as a drive",
         exchangeRequest(exchange(drive(0x20000), slot(0x10007), port(0x30002), drive(0x40000))),
         {0xA6, 0x00, 0x00, 0x00, 0x10, 0x07, 0x00, 0x12, 0x01, 0x00, 0x00, 0x00}, kDeviceTimeout, false, 36},
        {"position picker 0 at slot 39", positionRequest(position(picker(0), slot(39))),
         {0x2B, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00}, 200, true, 20},
        {"position at a port, the transport typed as a port", positionRequest(position(port(0), port(2))),
         {0x2B, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00}, 200, true, 20},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        device.expect(c.cdb).noData().timeout(c.timeout).replyGood();

        const host::ControlResult result = send(c.request);

        EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, c.answerLength);
        EXPECT_EQ(result.output, c.request.input) << "the request record is answered unchanged";
        // Stops the test here if nothing was traced, since the next lines read sent[0].
        ASSERT_EQ(sent.size(), 1u);
        // The flag and the direction are checked separately because they disagree for position:
        // WriteToDevice is set although the command carries no data.
        EXPECT_EQ(sent[0].writeToDevice, c.writeToDevice);
        EXPECT_EQ(sent[0].direction, base::DataDirection::None);
        device.expectConsumed();
    }
}

TEST_F(MovementTest, ExchangePassesBitZeroOfEachFlipAsInv1AndInv2) {
    struct FlipCase {
        BOOLEAN flip1;
        BOOLEAN flip2;
        std::uint8_t byte10;
    };
    // Only bit 0 of each flip counts: Flip1 gives 0x01 and Flip2 gives 0x02 in byte 10. With 0x02
    // and 0x03 the first has bit 0 clear and the second has it set, so the byte is 0x02. Testing
    // for non-zero instead would give 0x03 there, and also for the pair of 0xFE.
    const FlipCase cases[] = {
        {FALSE, FALSE, 0x00}, {TRUE, FALSE, 0x01}, {FALSE, TRUE, 0x02}, {TRUE, TRUE, 0x03},
        {0xFF, 0x00, 0x01},   {0x02, 0x03, 0x02}, {0xFE, 0xFE, 0x00},
    };
    for (const FlipCase& c : cases) {
        // BOOLEAN is a byte type, which a stream would print as a character; the casts make the
        // trace show numbers.
        SCOPED_TRACE(testing::Message() << "Flip1 " << int(c.flip1) << ", Flip2 " << int(c.flip2));
        device.expect({0xA6, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x10, 0x01, c.byte10, 0x00})
            .replyGood();
        const host::ControlResult result =
            send(exchangeRequest(exchange(picker(0), slot(0), drive(0), slot(1), c.flip1, c.flip2)));
        EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
        device.expectConsumed();
    }
}

struct RefusalCase {
    const char* name;
    Request request;
    NTSTATUS status;
};

// Every refusal comes before the request block is allocated: nothing is
// allocated, nothing sent, no answer length set.
TEST_F(MovementTest, RefusesBeforeAllocatingAnything) {
    // Numbers run from 0 to count - 1, so slot 40 of 40 fails. The cut to 16 bits comes first:
    // 0x0001FFFF becomes 0xFFFF, still far past 40. Rows that combine a flip with a bad address
    // fix the order of the checks, as the address error must win. A move refuses 0x80 as a flip
    // although its bit 0 is clear, so the test there is for non-zero, unlike the exchange.
    const RefusalCase cases[] = {
        // The transport is always checked as a transport.
        {"move: transport number equal to the count", moveRequest(move(picker(1), slot(0), drive(0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: a valid slot number as transport", moveRequest(move(slot(5), slot(0), drive(0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: source slot equal to the count", moveRequest(move(picker(0), slot(40), drive(0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: destination drive equal to the count", moveRequest(move(picker(0), slot(39), drive(2))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: source of type AllElements", moveRequest(move(picker(0), typed(AllElements, 0), drive(0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: destination a door", moveRequest(move(picker(0), slot(0), typed(ChangerDoor, 0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: destination a keypad", moveRequest(move(picker(0), slot(0), typed(ChangerKeypad, 0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: source of a type past the keypad", moveRequest(move(picker(0), typed(7, 0), drive(0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: destination of type 0xFFFFFFFF", moveRequest(move(picker(0), slot(0), typed(0xFFFFFFFF, 0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: high bits do not rescue a bad low half", moveRequest(move(picker(0), slot(0x0001FFFF), drive(0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        // The flip is looked at only after every address passed.
        {"move: flip with valid elements", moveRequest(move(picker(0), slot(0), drive(0), TRUE)),
         STATUS_INVALID_PARAMETER},
        {"move: any non-zero flip", moveRequest(move(picker(0), slot(0), drive(0), 0x80)),
         STATUS_INVALID_PARAMETER},
        {"move: flip and a bad source", moveRequest(move(picker(0), slot(40), drive(0), TRUE)),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"move: flip and a bad destination", moveRequest(move(picker(0), slot(0), drive(9), TRUE)),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"exchange: bad transport", exchangeRequest(exchange(picker(1), slot(0), drive(0), slot(1))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"exchange: bad source", exchangeRequest(exchange(picker(0), port(5), drive(0), slot(1))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"exchange: bad first destination", exchangeRequest(exchange(picker(0), slot(0), drive(2), slot(1))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"exchange: bad second destination, both flips set",
         exchangeRequest(exchange(picker(0), slot(0), drive(0), typed(ChangerDoor, 0), TRUE, TRUE)),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"position: bad transport", positionRequest(position(picker(1), slot(0))), STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"position: bad destination", positionRequest(position(picker(0), slot(40))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"position: destination of a type past the keypad", positionRequest(position(picker(0), typed(9, 0))),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
        {"position: flip with valid elements", positionRequest(position(picker(0), slot(0), TRUE)),
         STATUS_INVALID_PARAMETER},
        {"position: flip and a bad transport", positionRequest(position(picker(1), slot(0), TRUE)),
         STATUS_ILLEGAL_ELEMENT_ADDRESS},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the count left by the start and by earlier rows, so that the zero below speaks
        // for this request alone.
        pool().reset();
        const host::ControlResult result = send(c.request);
        EXPECT_EQ(result.status, c.status) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(pool().attempts(), 0u) << "an element check must come before any allocation";
    }
    // The list of seen commands isn't cleared in the loop, so this one check after it covers all
    // the rows.
    EXPECT_EQ(device.seen().size(), 2u) << "nothing is sent after the two start commands";
}

// The requests every allocation-failure and device-failure test walks through.
std::vector<std::pair<Request, Bytes>> oneOfEach() {
    // Each request comes with the block it should produce under the default map. Tests script the
    // device with that block, or use it just as a label when nothing should be sent.
    return {
        {moveRequest(move(picker(0), slot(3), drive(1))),
         {0xA5, 0x00, 0x00, 0x00, 0x10, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {exchangeRequest(exchange(picker(0), slot(3), drive(1), slot(5))),
         {0xA6, 0x00, 0x00, 0x00, 0x10, 0x03, 0x01, 0x01, 0x10, 0x05, 0x00, 0x00}},
        {positionRequest(position(picker(0), slot(39))), {0x2B, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00}},
    };
}

TEST_F(MovementTest, NoPoolForTheRequestBlockSendsNothing) {
    for (const auto& [request, cdb] : oneOfEach()) {
        SCOPED_TRACE(test::hexDump(cdb));
        pool().reset();
        pool().failNth(1);  // the request block is the only allocation
        const host::ControlResult result = send(request);
        EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
        // Exactly one attempt: the routine gets as far as allocating, and doesn't try again after
        // the failure.
        EXPECT_EQ(pool().attempts(), 1u);
    }
    EXPECT_EQ(device.seen().size(), 2u) << "nothing is sent after the two start commands";
}

TEST_F(MovementTest, AllocatesOneRequestBlockFromNonPagedPool) {
    for (const auto& [request, cdb] : oneOfEach()) {
        SCOPED_TRACE(test::hexDump(cdb));
        pool().reset();
        device.expect(cdb).replyGood();
        EXPECT_EQ(send(request).status, STATUS_SUCCESS);
        const std::vector<host::PoolRequest> requests = pool().requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request block goes down to the port driver, which may touch it at raised IRQL where
        // a page fault can't be served, so paged pool would not do.
        EXPECT_EQ(requests[0].type, NonPagedPool);
        EXPECT_EQ(requests[0].bytes, sizeof(SCSI_REQUEST_BLOCK));
    }
}

TEST_F(MovementTest, PassesADeviceFailureThroughWithoutAnAnswerLength) {
    for (const auto& [request, cdb] : oneOfEach()) {
        SCOPED_TRACE(test::hexDump(cdb));
        // ILLEGAL REQUEST, medium source element empty: the host's status stands.
        device.expect(cdb).replySense(0x05, 0x3B, 0x0E);
        const host::ControlResult result = send(request);
        EXPECT_EQ(result.status, STATUS_SOURCE_ELEMENT_EMPTY) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
        // With an answer length of zero no part of the record comes back, although the request was
        // well formed.
        EXPECT_TRUE(result.output.empty());
    }
}

TEST_F(MovementTest, ATypeWithoutAnAddressRefusesEveryElementOfIt) {
    // Restart on a device that reports 0xFFFF as the first slot address.
    changer.reset();
    // A first address of 0xFFFF means the type has no address, even though 40 slots are reported.
    // Without that rule slot 39 would wrap round in 16 bits: 0xFFFF + 39 gives 0x0026, an address
    // outside the slots.
    startDevice({.transport = {0x0000, 1}, .storage = {0xFFFF, 40}, .ieport = {0x0010, 5}, .drive = {0x0100, 2}});
    pool().reset();
    EXPECT_EQ(send(moveRequest(move(picker(0), slot(0), drive(0)))).status, STATUS_ILLEGAL_ELEMENT_ADDRESS);
    EXPECT_EQ(send(positionRequest(position(picker(0), slot(39)))).status, STATUS_ILLEGAL_ELEMENT_ADDRESS);
    EXPECT_EQ(pool().attempts(), 0u);
    // The other types still work.
    device.expect({0xA5, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}).replyGood();
    // Port 0 and drive 0 keep their own first addresses, 0x0010 and 0x0100, so the refusal is
    // decided by type and not for the whole device.
    EXPECT_EQ(send(moveRequest(move(picker(0), port(0), drive(0)))).status, STATUS_SUCCESS);
}

TEST_F(MovementTest, AFailedMapReadAtStartRefusesEveryElement) {
    changer.reset();
    // The start commands are scripted by hand, in the order they are sent, so that the element map
    // read can fail while the inquiry still succeeds.
    device.expect(test::modeSenseElementAddressCdb()).replySense(0x05, 0x24, 0x00);
    device.expect(test::startInquiryCdb()).replyData(test::standardInquiry({}));
    startDeviceAsScripted();
    // A failed map read doesn't fail the start. The device has to be running here, or the refusals
    // below would say nothing about the element checks.
    ASSERT_EQ(changer->startStatus(), STATUS_SUCCESS);
    pool().reset();
    for (const auto& [request, cdb] : oneOfEach()) {
        SCOPED_TRACE(test::hexDump(cdb));
        EXPECT_EQ(send(request).status, STATUS_ILLEGAL_ELEMENT_ADDRESS);
    }
    EXPECT_EQ(pool().attempts(), 0u);
}

TEST_F(MovementTest, ARequestShorterThanItsRecordIsRefusedByTheMiniportToo) {
    // The host refuses short input before the miniport sees it; called
    // directly, the routine must not read past the buffer either.
    struct Slot {
        const char* name;
        CHANGER_COMMAND_ROUTINE routine;
        ULONG recordSize;
    };
    // Taking the routines from the driver's table and calling them directly bypasses the host and
    // its own length check.
    const MCD_INIT_DATA& table = driver->table();
    const Slot slots[] = {
        {"move", table.ChangerMoveMedium, sizeof(CHANGER_MOVE_MEDIUM)},
        {"exchange", table.ChangerExchangeMedium, sizeof(CHANGER_EXCHANGE_MEDIUM)},
        {"position", table.ChangerSetPosition, sizeof(CHANGER_SET_POSITION)},
        {"access", table.ChangerSetAccess, sizeof(CHANGER_SET_ACCESS)},
    };
    for (const Slot& s : slots) {
        SCOPED_TRACE(s.name);
        // The buffer really is one byte short, so a routine that read the whole record would run
        // past the allocation. For a move that leaves 27 of 28 bytes; the flip at offset 24 would
        // still fit, but the length must cover the full record, padding included.
        std::vector<std::uint8_t> buffer(s.recordSize - 1, 0);
        // The stack location and the IRP start zeroed and get just the lengths, the buffer and the
        // link between them, which is enough for a routine that refuses on length first.
        IO_STACK_LOCATION stack{};
        stack.Parameters.DeviceIoControl.InputBufferLength = s.recordSize - 1;
        stack.Parameters.DeviceIoControl.OutputBufferLength = s.recordSize - 1;
        IRP irp{};
        irp.AssociatedIrp.SystemBuffer = buffer.data();
        irp.CurrentStackLocation = &stack;
        pool().reset();
        EXPECT_EQ(s.routine(changer->deviceObject(), &irp), STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(irp.IoStatus.Information, 0u);
        EXPECT_EQ(pool().attempts(), 0u);
    }
}

}  // namespace
