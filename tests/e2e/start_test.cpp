// Device start on the simulated library: product class, map, parameters.
#include "library_fixture.h"

namespace e2e {
namespace {

// Starts the changer on the simulated library and checks what the driver then holds or reports:
// the device record, the parameters, the product data and the self-test's status. Each test calls
// start() before it uses data() or changer. Whatever shapes the library, a state file or a start
// option, is supplied no later than that call.
TEST_F(LibraryTest, DefaultLibraryStartsWithItsClassAndMap) {
    start();
    const CHANGER_MINIPORT_DATA& d = data();
    EXPECT_EQ(d.LibraryClass, static_cast<ULONG>(CHANGER_CLASS_QEN));
    EXPECT_TRUE(d.DriveIdRequest);
    ASSERT_TRUE(d.AddressMap.Valid);
    // Indexed by element type, so entry 0 only fills the place below ChangerTransport, while count
    // starts at the transport and is read at type - 1. For slots, type 2, that gives first[2] =
    // 0x1000 and count[1] = 40. Doors and keypads are absent and read as zero.
    const USHORT first[] = {0x0000, 0x0000, 0x1000, 0x0010, 0x0100, 0, 0};
    const USHORT count[] = {1, 40, 4, 2, 0, 0};
    for (unsigned type = ChangerTransport; type <= ChangerKeypad; ++type) {
        EXPECT_EQ(d.AddressMap.FirstElement[type], first[type]) << type;
        EXPECT_EQ(d.AddressMap.NumberOfElements[type], count[type - 1]) << type;
    }
    EXPECT_EQ(d.AddressMap.FirstElement[AllElements], 0x0000);
    // The product identification is 16 bytes padded with spaces and has no terminator, hence the
    // explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d.InquiryData[16]), 16), "QEN R4 Family   ");
    EXPECT_EQ(d.InquiryData[55] & 0x01, 0x01);  // bar-code reader
    // Started on first use, the library is kept.
    EXPECT_TRUE(std::filesystem::exists(statePath));
}

TEST_F(LibraryTest, ParametersAnnounceExchangeAndPortOpenClose) {
    start();
    auto result = changer->deviceControl(IOCTL_CHANGER_GET_PARAMETERS, std::span<const std::uint8_t>{},
                                         sizeof(GET_CHANGER_PARAMETERS));
    ASSERT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
    GET_CHANGER_PARAMETERS p{};
    // The output is raw bytes, so it is copied into a real structure. The assertion above ends the
    // test before a failed request's output is read.
    std::memcpy(&p, result.output.data(), sizeof p);
    EXPECT_EQ(p.NumberTransportElements, 1);
    EXPECT_EQ(p.NumberStorageElements, 40);
    EXPECT_EQ(p.NumberIEElements, 4);
    EXPECT_EQ(p.NumberDataTransferElements, 2);
    EXPECT_NE(p.Features0 & CHANGER_EXCHANGE_MEDIA, 0u);
    EXPECT_NE(p.Features0 & CHANGER_OPEN_IEPORT, 0u);
    EXPECT_NE(p.Features0 & CHANGER_BAR_CODE_SCANNER_INSTALLED, 0u);
    // Compared whole, unlike the single bits of Features0 above: one extra feature bit here fails
    // the test.
    EXPECT_EQ(p.Features1, static_cast<ULONG>(CHANGER_IEPORT_USER_CONTROL_CLOSE | CHANGER_CLEANER_OPS_NOT_SUPPORTED));
    EXPECT_EQ(p.MoveFromSlot, CHANGER_TO_SLOT | CHANGER_TO_IEPORT | CHANGER_TO_DRIVE);
}

TEST_F(LibraryTest, ProductDataCarriesTheSerialNumber) {
    start();
    auto result = changer->deviceControl(IOCTL_CHANGER_GET_PRODUCT_DATA, std::span<const std::uint8_t>{},
                                         sizeof(CHANGER_PRODUCT_DATA));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    CHANGER_PRODUCT_DATA p{};
    std::memcpy(&p, result.output.data(), sizeof p);
    // The library made on first use has a serial number of its own.
    const std::string serial = text(p.SerialNumber, 32);
    // Only the prefix and the length are fixed; the other twelve characters may differ from one
    // library to the next.
    EXPECT_TRUE(serial.starts_with("QSIM") && serial.size() == 16) << serial;
    EXPECT_EQ(text(p.VendorId, 8), "QEN");
    // 8 is the SCSI peripheral device type of a medium changer.
    EXPECT_EQ(p.DeviceType, 8);
}

TEST_F(LibraryTest, PowerOnAttentionIsRetriedAway) {
    start({.powerOnAttention = true});
    EXPECT_EQ(library->pendingAttentions(), 0u);  // the start's first command took it and was retried
    EXPECT_TRUE(data().AddressMap.Valid);
    EXPECT_EQ(changer->deviceControl(IOCTL_CHANGER_GET_STATUS, std::span<const std::uint8_t>{}, 0).status,
              STATUS_SUCCESS);
}

TEST_F(LibraryTest, SelfTestFailureShowsInTheStatus) {
    // Written before start() so that the library comes up with the fault already set.
    writeState(R"({"layout": {"slot": {"first": 16, "count": 2}}, "faults": ["selftest-fail"]})");
    start();
    WMI_CHANGER_PROBLEM_DEVICE_ERROR problem{};
    EXPECT_EQ(changer->performDiagnostics(problem), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(problem.ChangerProblemType, DeviceProblemNone);
}

}  // namespace
}  // namespace e2e
