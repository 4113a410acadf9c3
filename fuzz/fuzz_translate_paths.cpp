// The translation reads a descriptor that lies wholly inside the report in
// place, and only the ones that the end of the report cuts short through its
// bounded reader. This runs the translation as built and a second build of
// it that reads every descriptor through the bounded reader (see
// fuzz/CMakeLists.txt) on every input (layout in translate_input.h), and
// holds the two output rooms to be the same byte for byte. The rooms start
// with different filler, so a byte that either leaves unwritten shows too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "miniport.h"
#include "translate_input.h"

// The bounded build of TranslateElementStatus, under its own name.
void TranslateElementStatusBoundedReads(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data,
                                        ULONG NumberOfElements, BOOLEAN VolumeTagInfo, PVOID Output,
                                        ULONG OutputBufferLength);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::TranslateCase c = fuzz::readTranslateCase(std::span(data, size));
    const ULONG reportSize = static_cast<ULONG>(c.report.size());

    std::vector<std::uint8_t> inPlace(c.room, 0xA5);
    std::vector<std::uint8_t> bounded(c.room, 0x5A);
    TranslateElementStatus(c.report.data(), reportSize, &c.device, c.numberOfElements, c.volumeTagInfo,
                           inPlace.data(), c.room);
    TranslateElementStatusBoundedReads(c.report.data(), reportSize, &c.device, c.numberOfElements, c.volumeTagInfo,
                                       bounded.data(), c.room);
    fuzz::check(inPlace == bounded);
    return 0;
}
