/*
 * Builds, from named fields, the replies a scripted changer gives at start, writing numbers high
 * byte first and text padded with spaces into zeroed buffers, and the two command blocks that
 * fetch them.
 */
#include "scsi_answers.h"

#include <algorithm>

namespace test {
namespace {

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    // 0x1000 becomes 10 00.
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void putPadded(Bytes& bytes, std::size_t at, std::size_t width, const std::string& text) {
    // Blanks first, then the text over them: "TESTLIB" in 8 bytes keeps one space, and longer text
    // is cut at the width.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), width, ' ');
    std::copy_n(text.begin(), std::min(width, text.size()), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

ElementMap defaultElementMap() {
    return {.transport = {0x0000, 1}, .storage = {0x1000, 40}, .ieport = {0x0010, 5}, .drive = {0x0100, 2}};
}

Bytes elementAddressPage(const ElementMap& map) {
    Bytes answer(24, 0);
    answer[0] = 23;  // mode data length: the bytes that follow it
    answer[4] = 0x1D;
    answer[5] = 18;  // page length: the bytes after it
    put16(answer, 6, map.transport.first);
    put16(answer, 8, map.transport.count);
    put16(answer, 10, map.storage.first);
    put16(answer, 12, map.storage.count);
    put16(answer, 14, map.ieport.first);
    put16(answer, 16, map.ieport.count);
    put16(answer, 18, map.drive.first);
    put16(answer, 20, map.drive.count);
    return answer;
}

Bytes standardInquiry(const InquiryFields& fields) {
    // At least 56 bytes, so that byte 55 can be written even for a short answer; the resize below
    // sets the length sent. The default 99 gives 104, the 0x68 that startInquiryCdb asks for, and
    // 31 builds 56 but sends 36.
    Bytes answer(std::max<std::size_t>(56, fields.additionalLength + 5u), 0);
    answer[0] = fields.deviceType;
    answer[2] = 0x05;  // SPC-3
    answer[3] = 0x02;  // response data format
    answer[4] = fields.additionalLength;
    putPadded(answer, 8, 8, fields.vendor);
    putPadded(answer, 16, 16, fields.product);
    putPadded(answer, 32, 4, fields.revision);
    answer[55] = fields.barCodeReader ? 0x01 : 0x00;
    answer.resize(fields.sentLength.value_or(fields.additionalLength + 5u), 0);
    return answer;
}

Bytes modeSenseElementAddressCdb() { return {0x1A, 0x08, 0x1D, 0x00, 0x18, 0x00}; }

Bytes startInquiryCdb() { return {0x12, 0x00, 0x00, 0x00, 0x68, 0x00}; }

}  // namespace test
