// Element status reports for the benchmarks, built in memory the way a large
// library answers READ ELEMENT STATUS (SMC 0xB8): a report header and one
// page of storage elements with primary volume tags, or of data transfer
// elements with volume tags and device identifiers (DVCID).
#pragma once

#include <miniport.h>

#include <cstdint>
#include <vector>

namespace bench {

enum class PageKind {
    Slots,   // storage elements, descriptor length 52 (PVOLTAG)
    Drives,  // data transfer elements, descriptor length 88 (PVOLTAG + DVCID)
};

// Descriptor length of a page kind.
std::uint32_t descriptorLength(PageKind kind);

// A report of `count` elements (1 .. 65535) whose device addresses start at 0:
// most elements full and labelled, some empty, some with a valid source.
std::vector<std::uint8_t> buildReport(PageKind kind, std::uint32_t count);

// A per-device record whose map covers the report's elements, as the
// miniport's initialization would leave it for such a library.
CHANGER_MINIPORT_DATA miniportDataFor(PageKind kind, std::uint32_t count);

}  // namespace bench
