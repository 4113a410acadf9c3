// Element status translation: walks the element status data that READ
// ELEMENT STATUS returned (SMC: a report header, then pages of element
// descriptors) and writes one platform entry per descriptor into the
// request's output room, in report order.
//
// The report is the device's word and is not trusted: counts and lengths may
// promise more than arrived, and some targets report more elements than were
// asked for. The walk therefore never reads outside the report buffer and
// never writes outside the output room; it ends where either would happen.
#include "element_status.h"
#include "miniport.h"
#include "scsi_changer.h"

namespace {

// An element descriptor, read in one of two ways. Most descriptors lie
// wholly inside the report, up to the last byte the translation reads of
// them, and are read in place. The last one or two may be cut short by the
// end of the report (a device that sent less than it promised); those are
// read through a bounded view in which the bytes past the end read as zero,
// just as the bytes the device did not send read as zero in the cleared
// buffer. Both give the same entry for the same bytes.
struct WHOLE_DESCRIPTOR {
    const UCHAR* Start;  // every byte the translation reads is inside the report
};

struct CUT_DESCRIPTOR {
    const UCHAR* Start;  // first byte; always inside the report
    ULONG Present;       // bytes from Start to the end of the report
};

MINIPORT_PAGED_CODE
inline UCHAR DescriptorByte(const WHOLE_DESCRIPTOR* View, ULONG Offset) { return View->Start[Offset]; }

MINIPORT_PAGED_CODE
inline UCHAR DescriptorByte(const CUT_DESCRIPTOR* View, ULONG Offset) {
    return Offset < View->Present ? View->Start[Offset] : 0;
}

template <class VIEW>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE USHORT DescriptorGet16(const VIEW* View, ULONG Offset) {
    const UCHAR Bytes[2] = {DescriptorByte(View, Offset), DescriptorByte(View, Offset + 1)};
    return ScsiGet16(Bytes);
}

// The destination is already zero, so copying the bytes present is enough.
MINIPORT_PAGED_CODE
inline void DescriptorCopy(const WHOLE_DESCRIPTOR* View, ULONG Offset, UCHAR* Destination, ULONG Length) {
    RtlCopyMemory(Destination, View->Start + Offset, Length);
}

MINIPORT_PAGED_CODE
inline void DescriptorCopy(const CUT_DESCRIPTOR* View, ULONG Offset, UCHAR* Destination, ULONG Length) {
    if (Offset >= View->Present) {
        return;
    }
    ULONG Available = View->Present - Offset;
    RtlCopyMemory(Destination, View->Start + Offset, Available < Length ? Available : Length);
}

// Whether the first bytes of the primary volume tag are all zero (a blank
// label). In place this is two overlapping 8-byte reads.
static_assert(ED_BLANK_TAG_TEST_LENGTH >= 8 && ED_BLANK_TAG_TEST_LENGTH <= 16, "two 8-byte reads cover the test");

MINIPORT_PAGED_CODE
inline BOOLEAN DescriptorTagBlank(const WHOLE_DESCRIPTOR* View) {
    ULONG64 Head, Tail;
    RtlCopyMemory(&Head, View->Start + ED_PRIMARY_TAG, sizeof Head);
    RtlCopyMemory(&Tail, View->Start + ED_PRIMARY_TAG + ED_BLANK_TAG_TEST_LENGTH - sizeof Tail, sizeof Tail);
    return (Head | Tail) == 0;
}

MINIPORT_PAGED_CODE
inline BOOLEAN DescriptorTagBlank(const CUT_DESCRIPTOR* View) {
    UCHAR Any = 0;
    for (ULONG Index = 0; Index < ED_BLANK_TAG_TEST_LENGTH; Index++) {
        Any |= DescriptorByte(View, ED_PRIMARY_TAG + Index);
    }
    return Any == 0;
}

MINIPORT_PAGED_CODE
ULONG ExceptionCodeFromSense(UCHAR Asc, UCHAR Ascq) {
    if (Asc == 0x00) {
        return 0;
    }
    // Vendor-specific ASC 83h: label problems reported by the bar-code reader.
    if (Asc == 0x83) {
        return Ascq == 0x03 ? ERROR_LABEL_QUESTIONABLE : 0;
    }
    return ERROR_UNHANDLED_ERROR;
}

// What the walk needs from the request and the page for each descriptor.
struct PAGE_CONTEXT {
    const ELEMENT_ADDRESS_MAP* Map;
    ULONG ElementType;    // the page's element type code, a map index
    ULONG FirstAddress;   // the map's first address of that type
    BOOLEAN CopyLabels;   // the request wants labels and the page carries them
    BOOLEAN Extended;     // entries are CHANGER_ELEMENT_STATUS_EX
    BOOLEAN Identifiers;  // drives into extended entries: device identifiers are copied
};

// The page's choices as the walk over its descriptors sees them: read from
// the page context for the last descriptors, fixed at compile time for a run
// of whole ones, so that the run carries no test of them per descriptor.
struct PAGE_CHOICES {
    MINIPORT_PAGED_CODE static BOOLEAN CopyLabels(const PAGE_CONTEXT* Page) { return Page->CopyLabels; }
    MINIPORT_PAGED_CODE static BOOLEAN Identifiers(const PAGE_CONTEXT* Page) { return Page->Identifiers; }
};

template <BOOLEAN COPY_LABELS, BOOLEAN IDENTIFIERS>
struct FIXED_CHOICES {
    MINIPORT_PAGED_CODE static BOOLEAN CopyLabels(const PAGE_CONTEXT*) { return COPY_LABELS; }
    MINIPORT_PAGED_CODE static BOOLEAN Identifiers(const PAGE_CONTEXT*) { return IDENTIFIERS; }
};

// The first type whose range holds the source wins; the ranges are compared
// in 32 bits so that a range ending past 0xFFFF does not wrap.
MINIPORT_PAGED_CODE
void TranslateSource(const ELEMENT_ADDRESS_MAP* Map, USHORT Source, PCHANGER_ELEMENT Element) {
    for (ULONG Type = ChangerTransport; Type <= ChangerDrive; Type++) {
        ULONG First = Map->FirstElement[Type];
        ULONG End = First + Map->NumberOfElements[Type];
        if (Source >= First && Source < End) {
            Element->ElementType = (ELEMENT_TYPE)Type;
            Element->ElementAddress = Source - First;
            return;
        }
    }
    Element->ElementType = AllElements;
    Element->ElementAddress = Source;
}

// The platform's flags keep the descriptor's bits in the same order, so
// each byte's bits move into place with one shift rather than a test each.
static_assert(ELEMENT_STATUS_FULL == ED_FULL && ELEMENT_STATUS_EXCEPT == ED_EXCEPT &&
                  ELEMENT_STATUS_ACCESS == ED_ACCESS,
              "status bits map one to one");
static_assert(ELEMENT_STATUS_LUN_VALID == ED_LU_VALID << 8 && ELEMENT_STATUS_ID_VALID == ED_ID_VALID << 8 &&
                  ELEMENT_STATUS_NOT_BUS == ED_NOT_BUS << 8,
              "bus bits map one to one, a byte up");
static_assert(ELEMENT_STATUS_INVERT == ED_INVERT << 16 && ELEMENT_STATUS_SVALID == ED_SVALID << 16,
              "source bits map one to one, two bytes up");

template <class VIEW>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE ULONG DescriptorFlags(const VIEW* View) {
    const ULONG Status = DescriptorByte(View, ED_FLAGS) & (ED_FULL | ED_EXCEPT | ED_ACCESS);
    const ULONG Bus = DescriptorByte(View, ED_BUS_FLAGS) & (ED_LU_VALID | ED_ID_VALID | ED_NOT_BUS);
    const ULONG Source = DescriptorByte(View, ED_SOURCE_FLAGS) & (ED_INVERT | ED_SVALID);
    return Status | Bus << 8 | Source << 16;
}

// The primary volume tag. A full element whose label is blank (its first
// bytes all zero) is reported as an unreadable label rather than as an
// unlabelled cartridge.
template <class VIEW>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void TranslateLabel(const VIEW* View, PCHANGER_ELEMENT_STATUS Entry, ULONG* Flags) {
    if (DescriptorTagBlank(View)) {
        *Flags |= ELEMENT_STATUS_EXCEPT;
        Entry->ExceptionCode = ERROR_LABEL_UNREADABLE;
        return;
    }
    DescriptorCopy(View, ED_PRIMARY_TAG, Entry->PrimaryVolumeID, ED_PRIMARY_TAG_LENGTH);
    *Flags |= ELEMENT_STATUS_PVOLTAG;
}

// The device identifier (SMC DVCID) of a drive: vendor, product and serial
// number at fixed positions, each taken only when the identifier length
// still covers it.
template <class VIEW>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void TranslateDriveIdentifier(const VIEW* View, PCHANGER_ELEMENT_STATUS_EX Entry, ULONG* Flags) {
    ULONG Remaining = DescriptorByte(View, ED_IDENTIFIER_LENGTH);
    if (Remaining >= VENDOR_ID_LENGTH) {
        DescriptorCopy(View, ED_IDENTIFIER_VENDOR, Entry->VendorIdentification, VENDOR_ID_LENGTH);
        Remaining -= VENDOR_ID_LENGTH;
    }
    if (Remaining >= PRODUCT_ID_LENGTH) {
        DescriptorCopy(View, ED_IDENTIFIER_PRODUCT, Entry->ProductIdentification, PRODUCT_ID_LENGTH);
        Remaining -= PRODUCT_ID_LENGTH;
    }
    // Each length copied as a constant, so that in place it is a few moves.
    if (Remaining == 10) {
        DescriptorCopy(View, ED_IDENTIFIER_SERIAL, Entry->SerialNumber, 10);
        *Flags |= ELEMENT_STATUS_PRODUCT_DATA;
    } else if (Remaining == 12) {
        DescriptorCopy(View, ED_IDENTIFIER_SERIAL, Entry->SerialNumber, 12);
        *Flags |= ELEMENT_STATUS_PRODUCT_DATA;
    }
}

// Fills one entry, already zero, from one descriptor.
template <class VIEW, class CHOICES>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void TranslateDescriptor(const VIEW* View, const PAGE_CONTEXT* Page, UCHAR* EntryBytes) {
    PCHANGER_ELEMENT_STATUS Entry = (PCHANGER_ELEMENT_STATUS)EntryBytes;

    // Below the type's first address the difference wraps in 32 bits.
    Entry->Element.ElementType = (ELEMENT_TYPE)Page->ElementType;
    Entry->Element.ElementAddress = (ULONG)DescriptorGet16(View, ED_ADDRESS) - Page->FirstAddress;

    if (DescriptorByte(View, ED_SOURCE_FLAGS) & ED_SVALID) {
        TranslateSource(Page->Map, DescriptorGet16(View, ED_SOURCE), &Entry->SrcElementAddress);
    }

    ULONG Flags = DescriptorFlags(View);
    const UCHAR Status = DescriptorByte(View, ED_FLAGS);
    if (Status & ED_EXCEPT) {
        Entry->ExceptionCode = ExceptionCodeFromSense(DescriptorByte(View, ED_ASC), DescriptorByte(View, ED_ASCQ));
    }
    const UCHAR Bus = DescriptorByte(View, ED_BUS_FLAGS);
    if (Bus & ED_ID_VALID) {
        Entry->TargetId = DescriptorByte(View, ED_BUS_ADDRESS);
    }
    if (Bus & ED_LU_VALID) {
        Entry->Lun = Bus & ED_LUN_MASK;
    }

    if (CHOICES::CopyLabels(Page) && (Status & ED_FULL)) {
        TranslateLabel(View, Entry, &Flags);
    }
    if (CHOICES::Identifiers(Page)) {
        TranslateDriveIdentifier(View, (PCHANGER_ELEMENT_STATUS_EX)EntryBytes, &Flags);
    }
    Entry->Flags = Flags;
}

// The output room is cleared a block at a time, just ahead of the entries
// written into it: a large inventory's room is several MiB, and clearing it
// all before the walk would send it through the caches twice. The block is
// small (a few entries) so that the cleared lines are still in the first-level
// cache when the entries are written, and the clearing stores interleave with
// the walk instead of stalling it in bursts; with 16 KiB blocks the cost per
// entry grew by a third once the room outgrew the second-level cache.
#define CLEAR_AHEAD_BLOCK 1024

// Past the second-level cache (a large inventory: the report and the room
// are several MiB) every line of the room must be owned before it is cleared
// and every line of the report fetched before it is read, each a trip to the
// shared cache or to memory that the walk would wait for. Asking for them a
// few KiB ahead keeps those trips in flight while earlier entries are
// translated; for a small inventory, already in the caches, the hints cost
// next to nothing. Hints never fault, but they are kept inside the buffers
// all the same.
#define PREFETCH_ROOM_AHEAD 4096
#define PREFETCH_REPORT_AHEAD 1024
#define CACHE_LINE_LENGTH 64

#if defined(__GNUC__) || defined(__clang__)
MINIPORT_PAGED_CODE
void PrefetchForWrite(const UCHAR* Line) { __builtin_prefetch(Line, /* write */ 1, /* keep */ 3); }
MINIPORT_PAGED_CODE
void PrefetchForRead(const UCHAR* Line) { __builtin_prefetch(Line, /* read */ 0, /* keep */ 3); }
#else
MINIPORT_PAGED_CODE
void PrefetchForWrite(const UCHAR*) {}
MINIPORT_PAGED_CODE
void PrefetchForRead(const UCHAR*) {}
#endif

struct OUTPUT_ROOM {
    UCHAR* Start;
    ULONG64 Length;
    ULONG64 Cleared;  // bytes from Start already zero
};

// Makes the room zero up to End (at most its length), a block ahead.
MINIPORT_PAGED_CODE
void ClearThrough(OUTPUT_ROOM* Room, ULONG64 End) {
    if (End <= Room->Cleared) {
        return;
    }
    ULONG64 Target = Room->Cleared + CLEAR_AHEAD_BLOCK;
    if (Target < End) {
        Target = End;
    }
    if (Target > Room->Length) {
        Target = Room->Length;
    }
    RtlZeroMemory(Room->Start + Room->Cleared, Target - Room->Cleared);
    Room->Cleared = Target;

    // The block that will be cleared PREFETCH_ROOM_AHEAD bytes from here.
    ULONG64 PrefetchEnd = Target + PREFETCH_ROOM_AHEAD;
    if (PrefetchEnd > Room->Length) {
        PrefetchEnd = Room->Length;
    }
    for (ULONG64 Line = Target + PREFETCH_ROOM_AHEAD - CLEAR_AHEAD_BLOCK; Line < PrefetchEnd;
         Line += CACHE_LINE_LENGTH) {
        PrefetchForWrite(Room->Start + Line);
    }
}

// How far into a descriptor the translation reads for this page: the fixed
// fields before the volume tag always, the primary volume tag when labels are
// copied, the device identifier for drives in extended entries.
MINIPORT_PAGED_CODE
ULONG64 DescriptorReach(const PAGE_CONTEXT* Page) {
    if (Page->Identifiers) {
        return ED_LAST_BYTE_READ + 1;
    }
    return Page->CopyLabels ? ED_PRIMARY_TAG + ED_PRIMARY_TAG_LENGTH : ED_PRIMARY_TAG;
}

// Where the walk stands: the next descriptor and the next entry.
struct WALK_POSITION {
    ULONG64 Descriptor;  // from the start of the report
    ULONG64 Entry;       // from the start of the room
};

// The page's descriptors from Position on that lie wholly inside the report
// (up to the page's reach) and whose entries fit the room, at most Count.
MINIPORT_PAGED_CODE
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each passed from the page's field of the same name
ULONG64 WholeDescriptors(const WALK_POSITION* Position, ULONG64 Count, ULONG64 DescriptorLength, ULONG64 Reach,
                         ULONG64 ReportSize, ULONG64 EntrySize, const OUTPUT_ROOM* Room) {
    if (Position->Descriptor + Reach > ReportSize || Position->Entry + EntrySize > Room->Length) {
        return 0;
    }
    ULONG64 Whole = (ReportSize - Reach - Position->Descriptor) / DescriptorLength + 1;
    const ULONG64 Entries = (Room->Length - Position->Entry) / EntrySize;
    if (Whole > Entries) {
        Whole = Entries;
    }
    return Whole < Count ? Whole : Count;
}

// Clears one entry in pieces of a cache line: a clear of the whole entry at
// once becomes a string store, whose start-up costs more than the entry.
template <ULONG64 ENTRY_SIZE>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void ClearEntry(UCHAR* Entry) {
    ULONG64 Cleared = 0;
    for (; Cleared + CACHE_LINE_LENGTH <= ENTRY_SIZE; Cleared += CACHE_LINE_LENGTH) {
        RtlZeroMemory(Entry + Cleared, CACHE_LINE_LENGTH);
    }
    RtlZeroMemory(Entry + Cleared, ENTRY_SIZE - Cleared);
}

// A run of whole descriptors of one page.
struct WHOLE_RUN {
    const UCHAR* Report;
    ULONG64 Whole;  // descriptors in the run
    ULONG64 DescriptorLength;
    const PAGE_CONTEXT* Page;
    WALK_POSITION* Position;
    OUTPUT_ROOM* Room;
};

// The descriptors read in place, each entry cleared just before it is
// filled. The page and the room are worked on in copies of their own: the
// entries are written byte-wise, and the compiler would otherwise read both
// back from memory after every entry.
template <ULONG64 ENTRY_SIZE, class CHOICES>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void TranslateWholeDescriptors(const WHOLE_RUN* Run) {
    const PAGE_CONTEXT Page = *Run->Page;
    UCHAR* const RoomStart = Run->Room->Start;
    const ULONG64 RoomLength = Run->Room->Length;
    ULONG64 Descriptor = Run->Position->Descriptor;
    // The hints stay inside the buffers: the last whole descriptor reaches no
    // further than the report's end, and each hinted entry lies in the room.
    const ULONG64 ReportHintEnd = Descriptor + Run->Whole * Run->DescriptorLength;
    ULONG64 Entry = Run->Position->Entry;
    for (ULONG64 Index = 0; Index < Run->Whole; Index++) {
        if (Descriptor + PREFETCH_REPORT_AHEAD < ReportHintEnd) {
            PrefetchForRead(Run->Report + Descriptor + PREFETCH_REPORT_AHEAD);
        }
        if (Entry + PREFETCH_ROOM_AHEAD + ENTRY_SIZE <= RoomLength) {
            for (ULONG64 Line = 0; Line < ENTRY_SIZE; Line += CACHE_LINE_LENGTH) {
                PrefetchForWrite(RoomStart + Entry + PREFETCH_ROOM_AHEAD + Line);
            }
        }
        ClearEntry<ENTRY_SIZE>(RoomStart + Entry);
        WHOLE_DESCRIPTOR View;
        View.Start = Run->Report + Descriptor;
        TranslateDescriptor<WHOLE_DESCRIPTOR, CHOICES>(&View, &Page, RoomStart + Entry);
        Descriptor += Run->DescriptorLength;
        Entry += ENTRY_SIZE;
    }
    Run->Position->Descriptor = Descriptor;
    Run->Position->Entry = Entry;
    if (Run->Room->Cleared < Entry) {
        Run->Room->Cleared = Entry;
    }
}

// One run for each form a page can take, each a routine of its own: gcc for
// Windows leaves template instances in .text whatever section the template
// names, so the templates above are always inlined into these.
#define EXTENDED_ENTRY sizeof(CHANGER_ELEMENT_STATUS_EX)
#define PLAIN_ENTRY sizeof(CHANGER_ELEMENT_STATUS)
#define WHOLE_RUN_ROUTINE(NAME, ENTRY_SIZE, COPY_LABELS, IDENTIFIERS)                              \
    MINIPORT_PAGED_CODE void NAME(const WHOLE_RUN* Run) {                                          \
        TranslateWholeDescriptors<(ENTRY_SIZE), FIXED_CHOICES<(COPY_LABELS), (IDENTIFIERS)>>(Run); \
    }
WHOLE_RUN_ROUTINE(RunExtendedWithLabelsAndIdentifiers, EXTENDED_ENTRY, TRUE, TRUE)
WHOLE_RUN_ROUTINE(RunExtendedWithIdentifiers, EXTENDED_ENTRY, FALSE, TRUE)
WHOLE_RUN_ROUTINE(RunExtendedWithLabels, EXTENDED_ENTRY, TRUE, FALSE)
WHOLE_RUN_ROUTINE(RunExtended, EXTENDED_ENTRY, FALSE, FALSE)
WHOLE_RUN_ROUTINE(RunPlainWithLabels, PLAIN_ENTRY, TRUE, FALSE)
WHOLE_RUN_ROUTINE(RunPlain, PLAIN_ENTRY, FALSE, FALSE)

// The rest of the page, one descriptor at a time through the bounded view:
// the descriptors that the end of the report cuts short, and any that no
// whole run covered. FALSE when the report or the room has ended.
MINIPORT_PAGED_CODE
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each passed from the page's field of the same name
BOOLEAN TranslateCutDescriptors(const UCHAR* Report, ULONG ReportSize, ULONG64 Count, ULONG64 DescriptorLength,
                                const PAGE_CONTEXT* Page, WALK_POSITION* Position, OUTPUT_ROOM* Room) {
    const ULONG64 EntrySize = ElementStatusEntrySize(Page->Extended);
    for (ULONG64 Index = 0; Index < Count; Index++) {
        if (Position->Descriptor >= ReportSize || Position->Entry + EntrySize > Room->Length) {
            return FALSE;
        }
        CUT_DESCRIPTOR View;
        View.Start = Report + Position->Descriptor;
        View.Present = (ULONG)(ReportSize - Position->Descriptor);
        ClearThrough(Room, Position->Entry + EntrySize);
        TranslateDescriptor<CUT_DESCRIPTOR, PAGE_CHOICES>(&View, Page, Room->Start + Position->Entry);
        Position->Descriptor += DescriptorLength;
        Position->Entry += EntrySize;
    }
    return TRUE;
}

// The differential fuzzer builds this file a second time with every
// descriptor read through the bounded view, and holds the two rooms to be
// the same byte for byte.
#ifdef TRANSLATE_BOUNDED_READS_ONLY
constexpr BOOLEAN ReadWholeDescriptorsInPlace = FALSE;
#else
constexpr BOOLEAN ReadWholeDescriptorsInPlace = TRUE;
#endif

// One page's descriptors. FALSE when the report or the room has ended.
MINIPORT_PAGED_CODE
BOOLEAN TranslatePage(const UCHAR* Report, ULONG ReportSize, ULONG Count, ULONG DescriptorLength,
                      const PAGE_CONTEXT* Page, WALK_POSITION* Position, OUTPUT_ROOM* Room) {
    const ULONG64 EntrySize = ElementStatusEntrySize(Page->Extended);
    ULONG64 Whole = 0;
    if (ReadWholeDescriptorsInPlace) {
        Whole = WholeDescriptors(Position, Count, DescriptorLength, DescriptorReach(Page), ReportSize, EntrySize,
                                 Room);
    }
    WHOLE_RUN Run;
    Run.Report = Report;
    Run.Whole = Whole;
    Run.DescriptorLength = DescriptorLength;
    Run.Page = Page;
    Run.Position = Position;
    Run.Room = Room;
    if (Page->Identifiers) {
        Page->CopyLabels ? RunExtendedWithLabelsAndIdentifiers(&Run) : RunExtendedWithIdentifiers(&Run);
    } else if (Page->Extended) {
        Page->CopyLabels ? RunExtendedWithLabels(&Run) : RunExtended(&Run);
    } else {
        Page->CopyLabels ? RunPlainWithLabels(&Run) : RunPlain(&Run);
    }
    return TranslateCutDescriptors(Report, ReportSize, Count - Whole, DescriptorLength, Page, Position, Room);
}

// The walk: page by page, one entry per descriptor, each cleared just before
// it is filled.
MINIPORT_PAGED_CODE
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the entry form and the label flag, each passed by its name
void WalkReport(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data, BOOLEAN Extended,
                BOOLEAN VolumeTagInfo, OUTPUT_ROOM* Room) {
    if (ReportSize < ESD_HEADER_LENGTH) {
        return;
    }

    // Positions are kept in 64 bits: a page's descriptors may reach far past
    // a 32-bit report size before the walk notices.
    LONG Remaining = ScsiGet16(Report + ESD_NUMBER_AVAILABLE);
    ULONG64 PagePosition = ESD_HEADER_LENGTH;
    WALK_POSITION Position;
    Position.Entry = 0;

    while (PagePosition + ESP_HEADER_LENGTH <= ReportSize) {
        const UCHAR* Header = Report + PagePosition;
        const ULONG DescriptorLength = ScsiGet16(Header + ESP_DESCRIPTOR_LENGTH);
        const ULONG Count = DescriptorLength == 0 ? 0 : ScsiGet24(Header + ESP_BYTE_COUNT) / DescriptorLength;
        Position.Descriptor = PagePosition + ESP_HEADER_LENGTH;

        if (Count == 0) {
            // An empty page stands for one element of the count.
            if (Remaining != 0) {
                Remaining--;
            }
        } else if (!IsElementTypeInRange(Header[ESP_TYPE])) {
            // No map entry for the type: its descriptors are passed over.
            Remaining -= (LONG)Count;
            Position.Descriptor += (ULONG64)Count * DescriptorLength;
        } else {
            Remaining -= (LONG)Count;
            PAGE_CONTEXT Page;
            Page.Map = &Data->AddressMap;
            Page.ElementType = Header[ESP_TYPE];
            Page.FirstAddress = Data->AddressMap.FirstElement[Page.ElementType];
            Page.CopyLabels = VolumeTagInfo != FALSE && (Header[ESP_FLAGS] & ESP_PVOLTAG) != 0;
            Page.Extended = Extended;
            Page.Identifiers = Page.ElementType == ChangerDrive && Extended;
            if (!TranslatePage(Report, ReportSize, Count, DescriptorLength, &Page, &Position, Room)) {
                return;
            }
        }

        if (Remaining <= 0) {
            return;
        }
        // The next page follows the last whole descriptor.
        PagePosition = Position.Descriptor;
    }
}

}  // namespace

MINIPORT_PAGED_CODE
ULONG MapElementException(const UCHAR* Descriptor) {
    return ExceptionCodeFromSense(Descriptor[ED_ASC], Descriptor[ED_ASCQ]);
}

MINIPORT_PAGED_CODE
// NOLINTBEGIN(bugprone-easily-swappable-parameters): the count and the label flag of the request, in its order
void TranslateElementStatus(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data,
                            ULONG NumberOfElements, BOOLEAN VolumeTagInfo, PVOID Output, ULONG OutputBufferLength) {
    // NOLINTEND(bugprone-easily-swappable-parameters)
    // The entry form is chosen once, by the request alone.
    const BOOLEAN Extended = ElementStatusEntryIsExtended(NumberOfElements, OutputBufferLength);
    OUTPUT_ROOM Room;
    Room.Start = (UCHAR*)Output;
    Room.Length = OutputBufferLength;
    Room.Cleared = 0;
    WalkReport(Report, ReportSize, Data, Extended, VolumeTagInfo, &Room);
    // Every byte that no entry took stays zero.
    ClearThrough(&Room, Room.Length);
}
