/*
 * Serves prepared bytes in place of a working changer. The constructor stores the caller's report
 * and builds a mode page and inquiry data once; after that execute chooses one of the three by
 * opcode, and answer copies it into the command's buffer. No command changes the stored bytes, so
 * repeated commands get the same answer.
 */
#include "replay_device.h"

#include <miniport.h>
#include <scsi_changer.h>

#include "scsi/inquiry.h"

#include <algorithm>
#include <cstring>

namespace bench {
namespace {

constexpr std::uint8_t kEaaPageLength = 0x12;  // page 1Dh: 18 bytes after its length byte
constexpr std::size_t kInquiryLength = 36;     // standard INQUIRY data (SPC)
// Counts the bytes after this field, which is byte 4: 36 - 5 = 31.
constexpr std::uint8_t kAdditionalLength = kInquiryLength - 5;
constexpr std::size_t kInquiryVendor = 8;  // 8 bytes, then product 16, revision 4

std::vector<std::uint8_t> addressAssignmentFor(std::uint16_t slots) {
    std::vector<std::uint8_t> answer(EAA_ANSWER_LENGTH, 0);
    // The length byte does not count itself, hence the minus one.
    answer[0] = EAA_ANSWER_LENGTH - 1;  // mode data length
    answer[MODE_PARAMETER_HEADER6_LENGTH] = MODE_PAGE_ELEMENT_ADDRESS;
    answer[MODE_PARAMETER_HEADER6_LENGTH + 1] = kEaaPageLength;
    // Slots from 0; one picker, four ports and four drives above them, where
    // the slots leave room (a library of 65,535 slots has room for none).
    const std::uint32_t above = slots;
    // Nine addresses are needed above the slots: 1 + 4 + 4. With 65,526 slots the sum is 65,535
    // and they fit; with one slot more, the other types get a count of 0 and first address 0xFFFF.
    // The sum is 32 bits wide, so it cannot wrap.
    const bool room = above + 9 <= 0xFFFF;
    ScsiPut16(answer.data() + EAA_FIRST_STORAGE, 0);
    ScsiPut16(answer.data() + EAA_NUMBER_STORAGE, slots);
    ScsiPut16(answer.data() + EAA_FIRST_TRANSPORT, room ? above : 0xFFFF);
    ScsiPut16(answer.data() + EAA_NUMBER_TRANSPORT, room ? 1 : 0);
    ScsiPut16(answer.data() + EAA_FIRST_IEPORT, room ? above + 1 : 0xFFFF);
    ScsiPut16(answer.data() + EAA_NUMBER_IEPORT, room ? 4 : 0);
    ScsiPut16(answer.data() + EAA_FIRST_DRIVE, room ? above + 5 : 0xFFFF);
    ScsiPut16(answer.data() + EAA_NUMBER_DRIVE, room ? 4 : 0);
    return answer;
}

std::vector<std::uint8_t> standardInquiry() {
    std::vector<std::uint8_t> answer(kInquiryLength, ' ');
    answer[0] = scsi::kPeripheralChanger;
    answer[1] = 0x80;  // removable medium
    answer[2] = scsi::kVersionSpc3;
    answer[3] = 0x02;  // response data format
    answer[4] = kAdditionalLength;
    // The buffer was filled with spaces for the text fields, so these flag bytes must be cleared
    // or they would read as 0x20.
    answer[5] = answer[6] = answer[7] = 0;
    const char identity[] = "QEN     QEN R4 Family   0100";
    // The 28 characters fill bytes 8 to 35 exactly; the terminating zero is left out because it
    // would land past the end.
    std::memcpy(answer.data() + kInquiryVendor, identity, sizeof identity - 1);
    return answer;
}

}  // namespace

ReplayDevice::ReplayDevice(std::vector<std::uint8_t> report, std::uint16_t slots)
    : report_(std::move(report)), addressAssignment_(addressAssignmentFor(slots)), inquiry_(standardInquiry()) {}

base::ScsiReply ReplayDevice::answer(const base::ScsiCommand& command, const std::uint8_t* bytes,
                                     std::size_t length) const {
    // A short buffer is no error: it gets the leading bytes, and the reply carries the number
    // copied.
    const std::size_t moved = std::min(length, command.data.size());
    std::memcpy(command.data.data(), bytes, moved);
    return base::ScsiReply::good(static_cast<std::uint32_t>(moved));
}

base::ScsiReply ReplayDevice::execute(const base::ScsiCommand& command) {
    // An empty CDB counts as opcode 0, TEST UNIT READY, and succeeds through the default case.
    switch (command.cdb.empty() ? 0 : command.cdb[0]) {
        case SCSIOP_READ_ELEMENT_STATUS:
            return answer(command, report_.data(), report_.size());
        // The page code in the CDB is not looked at; every MODE SENSE of this opcode gets the
        // element address page.
        case SCSIOP_MODE_SENSE:
            return answer(command, addressAssignment_.data(), addressAssignment_.size());
        case SCSIOP_INQUIRY:
            return answer(command, inquiry_.data(), inquiry_.size());
        default:
            return base::ScsiReply::good();
    }
}

}  // namespace bench
