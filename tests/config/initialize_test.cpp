// Device start: the standard INQUIRY, what of its answer is kept, the
// product class from the known-product table, and what a second start keeps.
#include <ostream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "miniport_test.h"

namespace {

using test::Bytes;
using test::InquiryFields;
using test::MiniportTest;
using test::Step;

// Only the product identification is set; the other fields keep the defaults of InquiryFields.
InquiryFields product(std::string id) {
    InquiryFields fields;
    fields.product = std::move(id);
    return fields;
}

// A 104-byte INQUIRY answer in which every byte differs from the one of
// another seed, ADDITIONAL LENGTH in byte 4, cut to `sent` bytes.
Bytes patternedInquiry(std::uint8_t seed, std::uint8_t additionalLength, std::size_t sent) {
    Bytes answer(104);
    // The seeds used are 0x00 and 0x80, so the same position differs by 0x80 in two answers, and a
    // byte shows which start it came from.
    for (std::size_t i = 0; i < answer.size(); ++i) {
        answer[i] = static_cast<std::uint8_t>(seed + i);
    }
    // Written over the pattern, so byte 4 is the one position that can be equal in two answers, as
    // when both count 99.
    answer[4] = additionalLength;
    // Cuts the answer, or lengthens it with zeros where more than 104 bytes are sent.
    answer.resize(sent, 0);
    return answer;
}

// A copy that outlives the next start, taken before a restart to compare with the record after it.
std::vector<std::uint8_t> inquiryData(const CHANGER_MINIPORT_DATA& data) {
    return {std::begin(data.InquiryData), std::end(data.InquiryData)};
}

// The map read comes before the INQUIRY in every start, so tests that script a start themselves
// call this first.
void scriptMapRead(test::ScriptedDevice& device) {
    device.expect(test::modeSenseElementAddressCdb()).replyData(test::elementAddressPage(test::defaultElementMap()));
}

TEST_F(MiniportTest, StartSendsTheStandardInquiryIntoAClearedBuffer) {
    scriptMapRead(device);
    // INQUIRY with EVPD clear and page code 0 asks for the standard data; the allocation length
    // 68h is 104 bytes.
    device.expect({0x12, 0x00, 0x00, 0x00, 0x68, 0x00})
        .dataIn(104)
        .timeout(10)
        .onExecute([](const base::ScsiCommand& command) {
            EXPECT_TRUE(std::ranges::all_of(command.data, [](std::uint8_t b) { return b == 0; }))
                << "a short answer must never match a product by what the buffer held";
        })
        .replyData(test::standardInquiry({}));

    startDeviceAsScripted();

    EXPECT_EQ(STATUS_SUCCESS, changer->startStatus());
    EXPECT_EQ(152u, miniportData().Size);
    EXPECT_EQ(TRUE, miniportData().DriveIdRequest);
    // The default answer counts and sends enough to fill the whole of InquiryData, so all 104
    // bytes must match.
    EXPECT_EQ(test::standardInquiry({}), Bytes(miniportData().InquiryData, miniportData().InquiryData + 104));
}

TEST_F(MiniportTest, StartTakesThePageAndInquiryBuffersFromPoolAndTheRequestBlockFromItsFrame) {
    startDevice();
    const std::vector<host::PoolRequest> requests = pool().requests();
    // Stops the test here if the number differs, since the lines below index the list. A fourth
    // request would mean that the INQUIRY's request block came from the pool too.
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(NonPagedPool, requests[0].type);  // the map read's request block
    EXPECT_EQ(sizeof(SCSI_REQUEST_BLOCK), requests[0].bytes);
    // The two buffers that the device fills are cache aligned; the request block is not.
    EXPECT_EQ(NonPagedPoolCacheAligned, requests[1].type);
    EXPECT_EQ(24u, requests[1].bytes);
    EXPECT_EQ(NonPagedPoolCacheAligned, requests[2].type);
    EXPECT_EQ(104u, requests[2].bytes);
}

struct ProductCase {
    const char* name;
    std::string productId;  // padded with spaces to 16 bytes
    // Literal numbers, so a changed constant shows up here: 3 is CHANGER_CLASS_QEN, 6 is
    // CHANGER_CLASS_QEN_AUTOLOADER, and 0 means that no row matched.
    ULONG libraryClass;
};
void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

class ProductClass : public MiniportTest, public testing::WithParamInterface<ProductCase> {};

// A first start, so the class comes from this product alone; on a restart an earlier class could
// remain.
TEST_P(ProductClass, FollowsTheKnownProductTable) {
    startDevice(test::defaultElementMap(), product(GetParam().productId));
    EXPECT_EQ(GetParam().libraryClass, miniportData().LibraryClass);
}

// Each row compares a prefix of the 16 bytes, trailing spaces included: 14 bytes for NUVEX and
// TOVIN 9 LOADER, 13 for the QEN rows. "NUVEX", nine spaces and "AB" therefore matches, as the
// letters are bytes 15 and 16, while "NUVEX", eight spaces and "X" does not, as the X is byte 14.
// The comparison minds case and begins at the first byte.
INSTANTIATE_TEST_SUITE_P(
    Products, ProductClass,
    testing::Values(ProductCase{"Nuvex", "NUVEX", 5},
                    ProductCase{"NuvexLastTwoBytesIgnored", "NUVEX         AB", 5},
                    ProductCase{"QenR4", "QEN R4 Family", 3},
                    ProductCase{"QenR4LastThreeBytesIgnored", "QEN R4 FamilyXYZ", 3},
                    ProductCase{"Tovin9", "TOVIN 9 LOADER", 3},
                    ProductCase{"Tovin9LastTwoBytesIgnored", "TOVIN 9 LOADER-2", 3},
                    ProductCase{"Qen8120", "QEN8120", 6},
                    ProductCase{"Qen8120LastThreeBytesIgnored", "QEN8120      XYZ", 6},
                    ProductCase{"Qen2060", "QEN2060", 6},
                    // Near misses: one byte off within the compared prefix.
                    ProductCase{"Qen8120LetterForFirstSpace", "QEN8120X", 0},
                    ProductCase{"Qen2060LetterForLastSpace", "QEN2060     X", 0},
                    ProductCase{"QenR4LowerCase", "qen r4 family", 0},
                    ProductCase{"QenR4OneLetterShort", "QEN R4 Famil", 0},
                    ProductCase{"NuvexLetterForLastSpace", "NUVEX        X", 0},
                    ProductCase{"Tovin9OneLetterShort", "TOVIN 9 LOADE", 0},
                    ProductCase{"ShiftedByOne", " NUVEX", 0},
                    ProductCase{"OtherModel", "QEN2061", 0},
                    ProductCase{"Unknown", "CHANGER", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MiniportTest, AnAnswerTooShortToHoldTheProductMatchesNothing) {
    InquiryFields fields = product("QEN R4 Family");
    // The product identification begins at byte 16, so 4 of its bytes arrive. The rest of the
    // cleared buffer is zero, which matches neither the letters nor the padding spaces of a row.
    fields.sentLength = 20;  // the product identification cut after "QEN "
    startDevice(test::defaultElementMap(), fields);
    EXPECT_EQ(0u, miniportData().LibraryClass);
}

// How the answer is judged: by the low six bits of the SRB status alone.
struct SrbStatusCase {
    const char* name;
    std::function<void(Step&)> answer;
    // Whether the driver uses the answer. The start itself succeeds either way.
    bool accepted;
};
void PrintTo(const SrbStatusCase& c, std::ostream* os) { *os << c.name; }

class InquirySrbStatus : public MiniportTest, public testing::WithParamInterface<SrbStatusCase> {};

// The two starts name products of different classes, so the class afterwards tells which answer
// the record holds.
TEST_P(InquirySrbStatus, DecidesWhetherTheAnswerIsKept) {
    startDevice(test::defaultElementMap(), product("QEN R4 Family"));
    const auto earlier = inquiryData(miniportData());
    // Cleared by hand, so that TRUE at the end can only come from the restart.
    miniportData().DriveIdRequest = FALSE;  // as after a drive refused its identifier

    scriptMapRead(device);
    GetParam().answer(device.expect(test::startInquiryCdb()));
    EXPECT_EQ(STATUS_SUCCESS, changer->restart());

    const Bytes answer = test::standardInquiry(product("QEN8120"));
    EXPECT_EQ(GetParam().accepted ? CHANGER_CLASS_QEN_AUTOLOADER : CHANGER_CLASS_QEN, miniportData().LibraryClass);
    if (GetParam().accepted) {
        // Compares 36 bytes because the short answers send no more; they include the product
        // identification in bytes 16 to 31.
        EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + 36, miniportData().InquiryData));
    } else {
        // A refused answer leaves all 104 bytes of the earlier one, not only its product.
        EXPECT_EQ(earlier, inquiryData(miniportData()));
    }
    // Set again whether or not the INQUIRY succeeded.
    EXPECT_EQ(TRUE, miniportData().DriveIdRequest);
}

// At namespace scope, so the lambdas of the cases below can use it without a capture.
const Bytes kQen8120Answer = test::standardInquiry(product("QEN8120"));

// The upper two bits of the status are flags: 0x41 & 0x3F is 0x01, success, and 0x92 & 0x3F is
// 0x12, data overrun. The INQUIRY accepts an overrun as a short answer, whereas the map read
// treats it as a failure. Busy is scripted once for each attempt, so that no retry gets another
// answer.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InquirySrbStatus,
    testing::Values(
        SrbStatusCase{"Success", [](Step& s) { s.replyData(kQen8120Answer); }, true},
        SrbStatusCase{"SuccessQueueFrozen",  // 0x41
                      [](Step& s) { s.replyData(kQen8120Answer).srbStatusFlags(SRB_STATUS_QUEUE_FROZEN); }, true},
        SrbStatusCase{"ShortAnswer",  // 0x12
                      [](Step& s) { s.replyData(Bytes(kQen8120Answer.begin(), kQen8120Answer.begin() + 36)); },
                      true},
        SrbStatusCase{"ShortAnswerAutosenseValid",  // 0x92
                      [](Step& s) {
                          // 36 of the 104 bytes asked for, with the autosense flag added to the
                          // overrun status.
                          s.replyData(Bytes(kQen8120Answer.begin(), kQen8120Answer.begin() + 36))
                              .srbStatusFlags(SRB_STATUS_AUTOSENSE_VALID);
                      },
                      true},
        SrbStatusCase{"CheckCondition", [](Step& s) { s.replySense(0x05, 0x24, 0x00); }, false},
        SrbStatusCase{"Busy", [](Step& s) { s.replyBusy().times(host::ChangerDevice::kMaxAttempts); }, false},
        SrbStatusCase{"Unreachable", [](Step& s) { s.replyUnreachable(); }, false},
        SrbStatusCase{"TimedOut", [](Step& s) { s.replyTimedOut(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The copy: the smaller of ADDITIONAL LENGTH + 5 and the bytes that arrived,
// never more than 104; the bytes after it keep what an earlier start left.
struct CopyCase {
    const char* name;
    // Byte 4 of the answer, which counts the bytes that follow it; hence the 5 added to get the
    // whole length.
    std::uint8_t additionalLength;
    std::size_t sent;
    // The smallest of additionalLength + 5, sent and 104.
    std::size_t copied;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class InquiryCopy : public MiniportTest, public testing::WithParamInterface<CopyCase> {};

// Fills the record with one pattern, restarts with another, and checks where the second ends and
// the first goes on.
TEST_P(InquiryCopy, TakesOnlyBytesThatArrivedAndThatTheDeviceCounts) {
    scriptMapRead(device);
    // 99 + 5 = 104, so the first start fills the whole of InquiryData and leaves no byte
    // unwritten.
    device.expect(test::startInquiryCdb()).replyData(patternedInquiry(0x00, 99, 104));
    startDeviceAsScripted();
    const auto earlier = inquiryData(miniportData());

    const Bytes answer = patternedInquiry(0x80, GetParam().additionalLength, GetParam().sent);
    scriptMapRead(device);
    device.expect(test::startInquiryCdb()).replyData(answer);
    EXPECT_EQ(STATUS_SUCCESS, changer->restart());

    // For CountedShorterThanSent, 31 + 5 = 36 bytes come from the second answer, beginning with
    // 0x80; bytes 36 to 103 keep 0x24 to 0x67 from the first, although the device sent others for
    // them.
    std::vector<std::uint8_t> expected = earlier;
    std::copy_n(answer.begin(), GetParam().copied, expected.begin());
    EXPECT_EQ(expected, inquiryData(miniportData()));
}

// Each of the three limits decides in some case: the device's count gives 36 and 5, the bytes sent
// give 20, and the size of the buffer gives 104 for a count of 200 + 5 and for 200 bytes sent.
INSTANTIATE_TEST_SUITE_P(Lengths, InquiryCopy,
                         testing::Values(CopyCase{"CountedShorterThanSent", 31, 104, 36},
                                         CopyCase{"CountedEqualsSent", 31, 36, 36},
                                         CopyCase{"SentShorterThanCounted", 99, 20, 20},
                                         CopyCase{"NinetySix", 91, 96, 96},
                                         CopyCase{"CountedPastTheBuffer", 200, 104, 104},
                                         CopyCase{"SentPastTheBuffer", 200, 200, 104},
                                         CopyCase{"HeaderOnly", 0, 104, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MiniportTest, FirstStartCopyingThirtySixBytesReadsNoBarCodeReader) {
    InquiryFields fields;
    // 31 + 5 = 36, so the copy ends well before byte 55.
    fields.additionalLength = 31;
    fields.barCodeReader = true;
    fields.sentLength = 104;  // byte 55 arrives, but the device does not count it
    startDevice(test::defaultElementMap(), fields);
    // On a first start the bytes past the copy are still zero, so the bar code reader the device
    // has is not seen.
    EXPECT_EQ(0, miniportData().InquiryData[55]);
    EXPECT_TRUE(std::all_of(miniportData().InquiryData + 36, miniportData().InquiryData + 104,
                            [](std::uint8_t b) { return b == 0; }));
}

TEST_F(MiniportTest, StartWithoutPoolForTheInquiryBufferFailsBeforeSendingIt) {
    scriptMapRead(device);  // the map is read; the INQUIRY never comes
    // The third request is the INQUIRY buffer, after the request block and the page buffer of the
    // map read.
    pool().failNth(3);

    startDeviceAsScripted();

    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, changer->startStatus());
    // The last request is the one refused: nothing more is asked of the pool after it.
    EXPECT_EQ(FALSE, pool().requests().back().granted);
    EXPECT_EQ(104u, pool().requests().back().bytes);
    // Size and the map are set before the INQUIRY buffer is asked for, so they stand although the
    // start failed.
    EXPECT_EQ(152u, miniportData().Size);
    EXPECT_EQ(TRUE, miniportData().AddressMap.Valid);
    // DriveIdRequest is set only after that point, so a start that fails here leaves it FALSE.
    EXPECT_EQ(FALSE, miniportData().DriveIdRequest);
    EXPECT_EQ(0u, miniportData().LibraryClass);
    EXPECT_EQ(std::vector<std::uint8_t>(104, 0), inquiryData(miniportData()));
}

// A second start works on the record as the first left it.
struct RestartCase {
    const char* name;
    std::string firstProduct;
    std::string secondProduct;
    // The class after the second start: that of the second product if a row matches it, otherwise
    // the one the first start found.
    ULONG libraryClass;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class Restart : public MiniportTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, KeepsAnEarlierClassUnlessANewRowMatches) {
    startDevice(test::defaultElementMap(), product(GetParam().firstProduct));
    // As in the INQUIRY status tests, cleared so that the restart has to set it again.
    miniportData().DriveIdRequest = FALSE;

    scriptMapRead(device);
    device.expect(test::startInquiryCdb()).replyData(test::standardInquiry(product(GetParam().secondProduct)));
    EXPECT_EQ(STATUS_SUCCESS, changer->restart());

    // A product without a row does not reset the class to 0, so after "QEN R4 Family" and then
    // "CHANGER" it is still 3.
    EXPECT_EQ(GetParam().libraryClass, miniportData().LibraryClass);
    EXPECT_EQ(152u, miniportData().Size);
    EXPECT_EQ(TRUE, miniportData().DriveIdRequest);
    EXPECT_EQ(TRUE, miniportData().AddressMap.Valid);
}

// UnknownTwice shows that 0 remains when neither start finds a row; KnownThenOtherKnown shows that
// a match replaces the earlier class, 3 becoming 6.
INSTANTIATE_TEST_SUITE_P(Products, Restart,
                         testing::Values(RestartCase{"KnownThenUnknown", "QEN R4 Family", "CHANGER", 3},
                                         RestartCase{"NuvexThenUnknown", "NUVEX", "CHANGER", 5},
                                         RestartCase{"KnownThenOtherKnown", "QEN R4 Family", "QEN8120", 6},
                                         RestartCase{"UnknownTwice", "CHANGER", "OTHER", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
