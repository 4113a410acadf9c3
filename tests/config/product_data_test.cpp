// The product data through the host: the cached inquiry fields, the serial
// number from the Unit Serial Number page with its length and SRB-status
// rules, success whatever the serial-number command gave, and the failure
// paths of the two allocations. (The miniport's own check of the output
// room is tested with the parameters' one.)
#include <algorithm>
#include <string>
#include <vector>

#include "miniport_test.h"

namespace {

using test::Bytes;
using test::MiniportTest;

// INQUIRY with the EVPD bit set, for page 80h. The allocation length 0x24 = 36 is the 4-byte page
// header plus the 32 bytes the SerialNumber field can hold.
const Bytes kReadSerialNumber = {0x12, 0x01, 0x80, 0x00, 0x24, 0x00};

// A Unit Serial Number page (SPC VPD 80h) announcing pageLength bytes and
// holding the serial number's text after the 4-byte header.
Bytes serialPage(std::uint8_t pageLength, const std::string& serial) {
    Bytes answer(4 + serial.size(), 0);
    answer[0] = 0x08;  // medium changer
    answer[1] = 0x80;
    answer[3] = pageLength;
    std::ranges::copy(serial, answer.begin() + 4);
    return answer;
}

// The SerialNumber field expected: these bytes, then zeros.
std::vector<std::uint8_t> serialField(const std::string& text) {
    std::vector<std::uint8_t> field(SERIAL_NUMBER_LENGTH, 0);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), SERIAL_NUMBER_LENGTH), field.begin());
    return field;
}

std::vector<std::uint8_t> serialOf(const CHANGER_PRODUCT_DATA& data) {
    return {std::begin(data.SerialNumber), std::end(data.SerialNumber)};
}

// Forty different characters, eight more than the field holds, so a wrong offset or cap shows in
// the result.
const std::string kForty = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";

class ProductDataTest : public MiniportTest {
protected:
    // Each test begins with a started changer and an empty pool log, so the allocation counts
    // cover the product-data request alone.
    void SetUp() override {
        MiniportTest::SetUp();
        test::InquiryFields inquiry;
        inquiry.vendor = "ACME";
        inquiry.product = "QEN8120 LIBRARY";
        inquiry.revision = "2.1a";
        startDevice(test::defaultElementMap(), inquiry);
        pool().reset();
    }

    host::ControlResult getProductData() {
        return control(IOCTL_CHANGER_GET_PRODUCT_DATA, sizeof(CHANGER_PRODUCT_DATA));
    }

    CHANGER_PRODUCT_DATA productDataFrom(const host::ControlResult& result) {
        EXPECT_EQ(result.status, STATUS_SUCCESS) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, sizeof(CHANGER_PRODUCT_DATA));
        return test::recordFrom<CHANGER_PRODUCT_DATA>(result.output);
    }
};

TEST_F(ProductDataTest, AnswersTheCachedInquiryFieldsAndTheSerialNumber) {
    device.expect(kReadSerialNumber).dataIn(36).timeout(20).replyData(serialPage(10, "SN12345678"));

    const CHANGER_PRODUCT_DATA data = productDataFrom(getProductData());

    // The fields are padded with spaces and need not end in a terminator, hence the explicit
    // lengths: ACME fills 4 of 8 bytes, the product 15 of 16.
    EXPECT_EQ(std::string(data.VendorId, data.VendorId + 8), "ACME    ");
    EXPECT_EQ(std::string(data.ProductId, data.ProductId + 16), "QEN8120 LIBRARY ");
    EXPECT_EQ(std::string(data.Revision, data.Revision + 4), "2.1a");
    EXPECT_EQ(serialOf(data), serialField("SN12345678"));
    EXPECT_EQ(data.DeviceType, 8);

    const std::vector<host::PoolRequest> requests = pool().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, NonPagedPool);
    EXPECT_EQ(requests[0].bytes, sizeof(SCSI_REQUEST_BLOCK));
    EXPECT_EQ(requests[1].type, NonPagedPoolCacheAligned);
    EXPECT_EQ(requests[1].bytes, 36u);
}

struct SerialCase {
    const char* name;
    Bytes answer;
    std::string expected;  // the SerialNumber field's leading bytes; the rest is zero
    // Runs after replyData, so a case can add status flags to that answer or turn it into a
    // failure. The default changes nothing. Only lambdas without captures convert to this pointer
    // type.
    void (*shape)(test::Step&) = [](test::Step&) {};
};

// The number of bytes copied is the smaller of the page length and 32, taken from the page and not
// from the transfer count. The length byte is unsigned: 255 gives 32. The high SRB status bits are
// flags that must not change the verdict: 0x12 + 0x40 = 0x52 and 0x12 + 0x80 = 0x92 are still
// overruns, and 0x01 + 0x40 = 0x41 is still success.
TEST_F(ProductDataTest, CopiesThePageLengthCappedAt32WhenTheCommandDeliveredData) {
    const SerialCase cases[] = {
        {"page length 10", serialPage(10, "SN12345678"), "SN12345678"},
        {"page length 0", serialPage(0, "IGNORED"), ""},
        {"page length 32", serialPage(32, kForty.substr(0, 32)), kForty.substr(0, 32)},
        {"page length 40: answer bytes 4 to 35", serialPage(40, kForty), kForty.substr(0, 32)},
        {"page length 255", serialPage(255, kForty), kForty.substr(0, 32)},
        {"page length shorter than the text sent", serialPage(4, "ABCDEFGH"), "ABCD"},
        // The device sent 8 of the 20 bytes it announced: a data overrun
        // (SRB status 0x12). The copy still takes 20 bytes; those not sent are 0.
        {"short answer", serialPage(20, "SHORT123"), "SHORT123"},
        {"short answer with the queue frozen (0x52)", serialPage(20, "FROZEN12"), "FROZEN12",
         [](test::Step& step) { step.srbStatusFlags(SRB_STATUS_QUEUE_FROZEN); }},
        {"whole answer with the queue frozen (0x41)", serialPage(32, kForty), kForty.substr(0, 32),
         [](test::Step& step) { step.srbStatusFlags(SRB_STATUS_QUEUE_FROZEN); }},
        {"short answer with autosense valid (0x92)", serialPage(6, "AUTO12"), "AUTO12",
         [](test::Step& step) { step.srbStatusFlags(SRB_STATUS_AUTOSENSE_VALID); }},
    };
    // The cases share one started changer, so bytes left over from an earlier, longer serial
    // number would show up in the next field.
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::Step& step = device.expect(kReadSerialNumber).replyData(c.answer);
        c.shape(step);

        const CHANGER_PRODUCT_DATA data = productDataFrom(getProductData());

        EXPECT_EQ(serialOf(data), serialField(c.expected));
        EXPECT_EQ(data.DeviceType, 8);
        device.expectConsumed();
    }
}

// A failed serial-number command does not fail the request: the field is zero and the other fields
// still come from the cached inquiry. An allocation failure, tested below, does fail it.
TEST_F(ProductDataTest, SucceedsWithAnEmptySerialNumberWhenTheCommandFails) {
    // Each answer carries a serial number in its data; none of it may be used.
    const SerialCase cases[] = {
        {"page not supported, ILLEGAL REQUEST 24h/00h", serialPage(10, "SN12345678"), "",
         [](test::Step& step) { step.replySense(0x05, 0x24, 0x00); }},
        {"HARDWARE ERROR", serialPage(10, "SN12345678"), "",
         [](test::Step& step) { step.replySense(0x04, 0x44, 0x00); }},
        {"device unreachable", serialPage(10, "SN12345678"), "", [](test::Step& step) { step.replyUnreachable(); }},
        {"command timed out", serialPage(10, "SN12345678"), "", [](test::Step& step) { step.replyTimedOut(); }},
        {"busy on every attempt", serialPage(10, "SN12345678"), "",
         [](test::Step& step) { step.replyBusy().times(host::ChangerDevice::kMaxAttempts); }},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::Step& step = device.expect(kReadSerialNumber).replyData(c.answer);
        c.shape(step);

        const CHANGER_PRODUCT_DATA data = productDataFrom(getProductData());

        EXPECT_EQ(serialOf(data), serialField(""));
        EXPECT_EQ(std::string(data.VendorId, data.VendorId + 8), "ACME    ");
        EXPECT_EQ(data.DeviceType, 8);
        device.expectConsumed();
    }
}

// Replaces the changer from SetUp by one whose start is scripted by hand: the element address page
// first, then the inquiry, which fails. The start still succeeds and the cached fields stay zero.
// The serial number is read during the request itself, so it arrives all the same.
TEST_F(ProductDataTest, CopiesWhatTheRecordHoldsWhenTheStartInquiryFailed) {
    changer.reset();
    device.expect(test::modeSenseElementAddressCdb()).replyData(test::elementAddressPage(test::defaultElementMap()));
    device.expect(test::startInquiryCdb()).replySense(0x04, 0x44, 0x00);
    startDeviceAsScripted();
    ASSERT_EQ(changer->startStatus(), STATUS_SUCCESS);
    device.expect(kReadSerialNumber).replyData(serialPage(4, "S123"));

    const CHANGER_PRODUCT_DATA data = productDataFrom(getProductData());

    // One sweep over three fields, which relies on VendorId, ProductId and Revision lying next to
    // each other in the record.
    EXPECT_TRUE(std::all_of(data.VendorId, data.Revision + REVISION_LENGTH, [](UCHAR b) { return b == 0; }))
        << "vendor, product and revision come from the empty cache";
    EXPECT_EQ(serialOf(data), serialField("S123"));
    EXPECT_EQ(data.DeviceType, 8);
}

// The two outcomes pin the order of the steps: request block, then clearing of the output room,
// then the data buffer.
TEST_F(ProductDataTest, EveryAllocationFailureAnswersInsufficientResources) {
    struct Case {
        const char* name;
        int failing;
        std::uint8_t outputByte;  // what the output room holds afterwards
    };
    const Case cases[] = {
        {"no request block: the output is untouched", 1, host::kUnwrittenByte},
        {"no data buffer: the output is already cleared", 2, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the count, so that 1 and 2 mean the first and second allocation of this
        // request.
        pool().reset();
        pool().failNth(c.failing);

        const host::ControlResult result = getProductData();

        EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES) << host::formatStatus(result.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_EQ(pool().attempts(), static_cast<std::uint64_t>(c.failing));
        ASSERT_EQ(result.systemBuffer.size(), sizeof(CHANGER_PRODUCT_DATA));
        EXPECT_TRUE(std::ranges::all_of(result.systemBuffer, [&](std::uint8_t b) { return b == c.outputByte; }));
    }
    EXPECT_EQ(device.seen().size(), 2u) << "only the start commands were sent";
}

}  // namespace
