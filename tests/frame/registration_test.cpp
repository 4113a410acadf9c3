// Loading the miniport: the entry table it hands the class driver, and the
// size of the per-device record the class driver reserves for it.
#include <cstddef>
#include <cstring>

#include "miniport_test.h"

namespace {

using test::MiniportTest;

struct SlotCase {
    const char* name;
    std::size_t offset;   // in MCD_INIT_DATA
    const void* routine;  // what the slot must hold
};

// The fifteen slots in the platform's order, 8 bytes apart after InitDataSize.
const SlotCase kSlots[] = {
    {"ChangerAdditionalExtensionSize", 8, reinterpret_cast<const void*>(&ChangerAdditionalExtensionSize)},
    {"ChangerInitialize", 16, reinterpret_cast<const void*>(&ChangerInitialize)},
    {"ChangerError", 24, reinterpret_cast<const void*>(&ChangerError)},
    {"ChangerPerformDiagnostics", 32, reinterpret_cast<const void*>(&ChangerPerformDiagnostics)},
    {"ChangerGetParameters", 40, reinterpret_cast<const void*>(&ChangerGetParameters)},
    {"ChangerGetStatus", 48, reinterpret_cast<const void*>(&ChangerGetStatus)},
    {"ChangerGetProductData", 56, reinterpret_cast<const void*>(&ChangerGetProductData)},
    {"ChangerSetAccess", 64, reinterpret_cast<const void*>(&ChangerSetAccess)},
    {"ChangerGetElementStatus", 72, reinterpret_cast<const void*>(&ChangerGetElementStatus)},
    {"ChangerInitializeElementStatus", 80, reinterpret_cast<const void*>(&ChangerInitializeElementStatus)},
    {"ChangerSetPosition", 88, reinterpret_cast<const void*>(&ChangerSetPosition)},
    {"ChangerExchangeMedium", 96, reinterpret_cast<const void*>(&ChangerExchangeMedium)},
    {"ChangerMoveMedium", 104, reinterpret_cast<const void*>(&ChangerMoveMedium)},
    {"ChangerReinitializeUnit", 112, reinterpret_cast<const void*>(&ChangerUnsupported)},
    {"ChangerQueryVolumeTags", 120, reinterpret_cast<const void*>(&ChangerUnsupported)},
};

const void* slotAt(const MCD_INIT_DATA& table, std::size_t offset) {
    const void* routine = nullptr;
    std::memcpy(&routine, reinterpret_cast<const unsigned char*>(&table) + offset, sizeof routine);
    return routine;
}

TEST_F(MiniportTest, RegistersAWholeRecordWithEverySlotInPlatformOrder) {
    const MCD_INIT_DATA& table = driver->table();
    EXPECT_EQ(128u, table.InitDataSize);
    for (const SlotCase& slot : kSlots) {
        SCOPED_TRACE(slot.name);
        EXPECT_NE(nullptr, slotAt(table, slot.offset));
        EXPECT_EQ(slot.routine, slotAt(table, slot.offset));
    }
    // The two refused requests share one routine.
    EXPECT_EQ(slotAt(table, 112), slotAt(table, 120));
}

TEST_F(MiniportTest, LoadingAllocatesNothingAndTouchesNoDevice) {
    // SetUp has loaded the driver: nothing was asked of the pool, and there
    // was no device to send to.
    EXPECT_EQ(0u, pool().attempts());
    EXPECT_TRUE(device.seen().empty());
}

class RefusedRegistration : public MiniportTest, public testing::WithParamInterface<NTSTATUS> {};

TEST_P(RefusedRegistration, DriverEntryAnswersTheClassDriversStatus) {
    host::ClassDriver::failNextInitialize(GetParam());
    auto loaded = host::ClassDriver::load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(GetParam(), static_cast<NTSTATUS>(loaded.error().code)) << loaded.error().message;
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedRegistration,
                         testing::Values(STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES,
                                         STATUS_DEVICE_BUSY /* a warning is a failure too */));

TEST_F(MiniportTest, ReservesAndRecordsA152ByteRecordForEveryDevice) {
    EXPECT_EQ(152u, driver->table().ChangerAdditionalExtensionSize());
    startDevice();
    EXPECT_EQ(152u, changer->driverData().size());
    EXPECT_EQ(152u, miniportData().Size);

    test::ScriptedDevice second;
    second.expect(test::modeSenseElementAddressCdb()).replyData(test::elementAddressPage(test::defaultElementMap()));
    second.expect(test::startInquiryCdb()).replyData(test::standardInquiry({}));
    auto other = driver->startDevice(second);
    second.expectConsumed();
    EXPECT_EQ(152u, other->driverData().size());
    EXPECT_EQ(152u, driver->table().ChangerAdditionalExtensionSize());
}

}  // namespace
