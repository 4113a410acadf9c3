// The miniport speaks SCSI from its own freestanding header; every other
// layer from the SCSI vocabulary. Where the two name the same operation code,
// CDB length, sense key, sense field or additional sense code, they must say
// the same: this file does not compile otherwise.
#include "scsi_changer.h"
#include "scsi/vocabulary.h"

namespace {

// One operation code as both sides name it, with the CDB length the miniport uses. There is no
// second length column because the vocabulary's length is looked up with scsi::cdbLength.
struct Opcode {
    // Wider than the vocabulary's byte, so a miniport constant above 0xFF is held whole and fails
    // the comparison, as 0x112 would against 0x12.
    unsigned miniport;
    std::uint8_t vocabulary;
    unsigned cdbLength;
};

constexpr Opcode kOpcodes[] = {
    {SCSIOP_TEST_UNIT_READY, scsi::kTestUnitReady, CDB6_LENGTH},
    {SCSIOP_INITIALIZE_ELEMENT_STATUS, scsi::kInitializeElementStatus, CDB6_LENGTH},
    {SCSIOP_INQUIRY, scsi::kInquiry, CDB6_LENGTH},
    {SCSIOP_MODE_SENSE, scsi::kModeSense6, CDB6_LENGTH},
    {SCSIOP_OPEN_CLOSE_IMPORT_EXPORT, scsi::kOpenCloseImportExport, CDB6_LENGTH},
    {SCSIOP_SEND_DIAGNOSTIC, scsi::kSendDiagnostic, CDB6_LENGTH},
    {SCSIOP_MEDIUM_REMOVAL, scsi::kPreventAllowMediumRemoval, CDB6_LENGTH},
    {SCSIOP_POSITION_TO_ELEMENT, scsi::kPositionToElement, CDB10_LENGTH},
    {SCSIOP_INIT_ELEMENT_RANGE, scsi::kInitializeElementStatusWithRange, CDB10_LENGTH},
    {SCSIOP_MOVE_MEDIUM, scsi::kMoveMedium, CDB12_LENGTH},
    {SCSIOP_EXCHANGE_MEDIUM, scsi::kExchangeMedium, CDB12_LENGTH},
    {SCSIOP_READ_ELEMENT_STATUS, scsi::kReadElementStatus, CDB12_LENGTH},
};

// Looks up each length by the vocabulary's code, so a row holds only if the codes match and the
// vocabulary's length for that code equals the miniport's. A code without a row in kOpcodes is not
// compared, so one added to both headers needs a row too.
constexpr bool opcodesAgree() {
    for (const Opcode& o : kOpcodes) {
        if (o.miniport != o.vocabulary || scsi::cdbLength(o.vocabulary) != o.cdbLength) return false;
    }
    return true;
}
static_assert(opcodesAgree(), "an operation code or CDB length differs between scsi_changer.h and the vocabulary");

struct Byte {
    unsigned miniport;
    unsigned vocabulary;
};

constexpr Byte kSenseKeys[] = {
    {SCSI_SENSE_NO_SENSE, scsi::kNoSense},
    {SCSI_SENSE_RECOVERED_ERROR, scsi::kRecoveredError},
    {SCSI_SENSE_NOT_READY, scsi::kNotReady},
    {SCSI_SENSE_MEDIUM_ERROR, scsi::kMediumError},
    {SCSI_SENSE_HARDWARE_ERROR, scsi::kHardwareError},
    {SCSI_SENSE_ILLEGAL_REQUEST, scsi::kIllegalRequest},
    {SCSI_SENSE_UNIT_ATTENTION, scsi::kUnitAttention},
    {SCSI_SENSE_DATA_PROTECT, scsi::kDataProtect},
    {SCSI_SENSE_ABORTED_COMMAND, scsi::kAbortedCommand},
    // Where fixed-format sense keeps its fields.
    {SENSE_KEY_BYTE, scsi::kSenseKeyByte},
    {SENSE_KEY_MASK, scsi::kSenseKeyMask},
    {SENSE_ASC, scsi::kAscByte},
    {SENSE_ASCQ, scsi::kAscqByte},
};

// Compares a half-open range, so another table of Byte pairs can be passed as well. The first
// unequal pair ends the walk, and an empty range counts as agreement.
constexpr bool bytesAgree(const Byte* first, const Byte* last) {
    for (; first != last; ++first) {
        if (first->miniport != first->vocabulary) return false;
    }
    return true;
}
static_assert(bytesAgree(std::begin(kSenseKeys), std::end(kSenseKeys)),
              "a sense key or sense field differs between scsi_changer.h and the vocabulary");

// The miniport spells a condition as three separate constants, the vocabulary as one scsi::Sense,
// so a row sets the three beside the one.
struct Condition {
    unsigned key;
    unsigned asc;
    unsigned ascq;
    scsi::Sense vocabulary;
};

// The additional sense codes both sides name, with the key they come under.
constexpr Condition kConditions[] = {
    {SCSI_SENSE_NOT_READY, AscNotReady, AscqNotReadyOffline, scsi::kOffline},
    {SCSI_SENSE_NOT_READY, AscMediumMagazine, AscqMediumMagazineRemoved, scsi::kMagazineRemoved},
    {SCSI_SENSE_UNIT_ATTENTION, AscNotReadyToReady, AscqImportExportAccessed, scsi::kImportExportAccessed},
    {SCSI_SENSE_UNIT_ATTENTION, AscParametersChanged, AscqModeParametersChanged, scsi::kModeParametersChanged},
};

// All three parts have to match, because conditions can share two of them: the last two rows both
// come under unit attention with qualifier 01h and differ only in the additional sense code, 28h
// against 2Ah.
constexpr bool conditionsAgree() {
    for (const Condition& c : kConditions) {
        if (c.key != c.vocabulary.key || c.asc != c.vocabulary.asc || c.ascq != c.vocabulary.ascq) return false;
    }
    return true;
}
static_assert(conditionsAgree(), "an additional sense code differs between scsi_changer.h and the vocabulary");

}  // namespace
