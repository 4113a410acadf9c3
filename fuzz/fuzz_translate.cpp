// Feeds arbitrary element status reports to the translation (input layout
// in translate_input.h). The report and the room are allocated at exactly
// their sizes, so AddressSanitizer stops any read past the report and any
// write past the room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "miniport.h"
#include "translate_input.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TranslateCase c = fuzz::readTranslateCase(std::span(data, size));
    const ULONG room = c.room;
    const ULONG numberOfElements = c.numberOfElements;
    std::vector<std::uint8_t>& report = c.report;
    const std::vector<std::uint8_t> reportBefore = report;
    std::vector<std::uint8_t> output(room, 0xA5);

    TranslateElementStatus(report.data(), static_cast<ULONG>(report.size()), &c.device, numberOfElements,
                           c.volumeTagInfo, output.data(), room);

    // The report is only read, and the room holds whole entries only: what
    // lies after the last entry that fits is still cleared.
    check(report == reportBefore);
    const std::size_t entrySize = std::uint64_t{room} >= std::uint64_t{numberOfElements} * 156 ? 156 : 100;
    const std::size_t tail = (room / entrySize) * entrySize;
    check(std::all_of(output.begin() + static_cast<std::ptrdiff_t>(tail), output.end(),
                      [](std::uint8_t b) { return b == 0; }));
    // Every entry names a type the map has, and never fills the alternate tag.
    for (std::size_t at = 0; at < tail; at += entrySize) {
        CHANGER_ELEMENT_STATUS entry;
        std::memcpy(&entry, output.data() + at, sizeof entry);
        check(entry.Element.ElementType <= ChangerKeypad);
        check(std::all_of(std::begin(entry.AlternateVolumeID), std::end(entry.AlternateVolumeID),
                          [](UCHAR b) { return b == 0; }));
    }
    return 0;
}
