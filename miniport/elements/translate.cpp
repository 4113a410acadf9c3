// Element status translation: walks the element status data that READ
// ELEMENT STATUS returned (SMC: a report header, then pages of element
// descriptors) and writes one platform entry per descriptor into the
// request's output room, in report order.
//
// The report is the device's word and is not trusted: counts and lengths may
// promise more than arrived, and some targets report more elements than were
// asked for. The walk therefore never reads outside the report buffer and
// never writes outside the output room; it ends where either would happen.
//
// The file follows the walk: the request's setup, the pages, then the fields
// of one descriptor. What makes the walk fast (whole descriptors read in
// place, the room cleared just ahead of the entries, prefetch hints) is in
// translate_fast.h and gives the same entries.
#include "element_status.h"
#include "miniport.h"
#include "scsi_changer.h"
#include "translate_fast.h"

namespace {

// A descriptor as the walk reads it: bytes past the end of the report read
// as zero, just as the bytes the device did not send read as zero in the
// cleared buffer. The descriptors that lie wholly inside the report are read
// in place instead (WHOLE_DESCRIPTOR), to the same effect.
struct BOUNDED_DESCRIPTOR {
    const UCHAR* Start;  // first byte; always inside the report
    ULONG Present;       // bytes from Start to the end of the report
};

MINIPORT_PAGED_CODE
inline UCHAR DescriptorByte(const BOUNDED_DESCRIPTOR* View, ULONG Offset) {
    return Offset < View->Present ? View->Start[Offset] : 0;
}

// The destination is already zero, so copying the bytes present is enough.
MINIPORT_PAGED_CODE
inline void DescriptorCopy(const BOUNDED_DESCRIPTOR* View, ULONG Offset, UCHAR* Destination, ULONG Length) {
    if (Offset >= View->Present) {
        return;
    }
    ULONG Available = View->Present - Offset;
    RtlCopyMemory(Destination, View->Start + Offset, Available < Length ? Available : Length);
}

// Whether the first bytes of the primary volume tag are all zero.
MINIPORT_PAGED_CODE
inline BOOLEAN DescriptorTagBlank(const BOUNDED_DESCRIPTOR* View) {
    UCHAR Any = 0;
    for (ULONG Index = 0; Index < ED_BLANK_TAG_TEST_LENGTH; Index++) {
        Any |= DescriptorByte(View, ED_PRIMARY_TAG + Index);
    }
    return Any == 0;
}

template <class VIEW>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE USHORT DescriptorGet16(const VIEW* View, ULONG Offset) {
    const UCHAR Bytes[2] = {DescriptorByte(View, Offset), DescriptorByte(View, Offset + 1)};
    return ScsiGet16(Bytes);
}

// The page's choices as the walk reads them, from the page context.
struct PAGE_CHOICES {
    MINIPORT_PAGED_CODE static BOOLEAN CopyLabels(const PAGE_CONTEXT* Page) { return Page->CopyLabels; }
    MINIPORT_PAGED_CODE static BOOLEAN Identifiers(const PAGE_CONTEXT* Page) { return Page->Identifiers; }
};

// The routines of the walk, in its order.
void WalkReport(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data, BOOLEAN Extended,
                BOOLEAN VolumeTagInfo, OUTPUT_ROOM* Room);
BOOLEAN TranslatePage(const UCHAR* Report, ULONG ReportSize, ULONG Count, ULONG DescriptorLength,
                      const PAGE_CONTEXT* Page, WALK_POSITION* Position, OUTPUT_ROOM* Room);
void TranslateWholeDescriptors(const WHOLE_RUN* Run);
BOOLEAN TranslateBoundedDescriptors(const UCHAR* Report, ULONG ReportSize, ULONG64 Count, ULONG64 DescriptorLength,
                                    const PAGE_CONTEXT* Page, WALK_POSITION* Position, OUTPUT_ROOM* Room);
template <class VIEW, class CHOICES>
MINIPORT_PAGED_CODE MINIPORT_FORCEINLINE void TranslateDescriptor(const VIEW* View, const PAGE_CONTEXT* Page,
                                                                  UCHAR* EntryBytes);

}  // namespace

// ---------------------------------------------------------------------------
// Setup
// ---------------------------------------------------------------------------

MINIPORT_PAGED_CODE
// NOLINTBEGIN(bugprone-easily-swappable-parameters): the count and the label flag of the request, in its order
void TranslateElementStatus(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data,
                            ULONG NumberOfElements, BOOLEAN VolumeTagInfo, PVOID Output, ULONG OutputBufferLength) {
    // NOLINTEND(bugprone-easily-swappable-parameters)
    // The entry form is chosen once, by the request alone.
    const BOOLEAN Extended = ElementStatusEntryIsExtended(NumberOfElements, OutputBufferLength);
    // Every byte of the room that no entry takes is zero: the room is cleared
    // as the walk goes, just ahead of the entries, and what is left after it.
    OUTPUT_ROOM Room;
    OpenOutputRoom(&Room, Output, OutputBufferLength);
    WalkReport(Report, ReportSize, Data, Extended, VolumeTagInfo, &Room);
    ClearOutputRoomThrough(&Room, Room.Length);
}

namespace {

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------

// The walk: page by page, one entry per descriptor.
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

// The differential fuzzer builds this file a second time with every
// descriptor read through the bounded reader, and holds the two rooms to be
// the same byte for byte.
#ifdef TRANSLATE_BOUNDED_READS_ONLY
constexpr BOOLEAN ReadWholeDescriptorsInPlace = FALSE;
#else
constexpr BOOLEAN ReadWholeDescriptorsInPlace = TRUE;
#endif

// One page's descriptors, each into the next entry. Those that lie wholly
// inside the report are read in place; the rest, which the end of the report
// cuts short, through the bounded reader. FALSE when the report or the room
// has ended.
MINIPORT_PAGED_CODE
BOOLEAN TranslatePage(const UCHAR* Report, ULONG ReportSize, ULONG Count, ULONG DescriptorLength,
                      const PAGE_CONTEXT* Page, WALK_POSITION* Position, OUTPUT_ROOM* Room) {
    ULONG64 Whole = 0;
    if (ReadWholeDescriptorsInPlace) {
        Whole = WholeDescriptors(Page, Position, Count, DescriptorLength, ReportSize, Room);
    }
    WHOLE_RUN Run;
    Run.Report = Report;
    Run.Whole = Whole;
    Run.DescriptorLength = DescriptorLength;
    Run.Page = Page;
    Run.Position = Position;
    Run.Room = Room;
    TranslateWholeDescriptors(&Run);
    return TranslateBoundedDescriptors(Report, ReportSize, Count - Whole, DescriptorLength, Page, Position, Room);
}

// The steps of one descriptor, for the runs read in place.
struct DESCRIPTOR_STEPS {
    template <class VIEW, class CHOICES>
    MINIPORT_PAGED_CODE MINIPORT_FORCEINLINE static void Translate(const VIEW* View, const PAGE_CONTEXT* Page,
                                                                   UCHAR* EntryBytes) {
        TranslateDescriptor<VIEW, CHOICES>(View, Page, EntryBytes);
    }
};

MINIPORT_PAGED_CODE
void TranslateWholeDescriptors(const WHOLE_RUN* Run) { TranslateWholeRun<DESCRIPTOR_STEPS>(Run); }

// The descriptors one at a time through the bounded reader. FALSE when the
// report or the room has ended.
MINIPORT_PAGED_CODE
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each passed from the page's field of the same name
BOOLEAN TranslateBoundedDescriptors(const UCHAR* Report, ULONG ReportSize, ULONG64 Count, ULONG64 DescriptorLength,
                                    const PAGE_CONTEXT* Page, WALK_POSITION* Position, OUTPUT_ROOM* Room) {
    const ULONG64 EntrySize = ElementStatusEntrySize(Page->Extended);
    for (ULONG64 Index = 0; Index < Count; Index++) {
        if (Position->Descriptor >= ReportSize || Position->Entry + EntrySize > Room->Length) {
            return FALSE;
        }
        BOUNDED_DESCRIPTOR View;
        View.Start = Report + Position->Descriptor;
        View.Present = (ULONG)(ReportSize - Position->Descriptor);
        ClearOutputRoomThrough(Room, Position->Entry + EntrySize);
        TranslateDescriptor<BOUNDED_DESCRIPTOR, PAGE_CHOICES>(&View, Page, Room->Start + Position->Entry);
        Position->Descriptor += DescriptorLength;
        Position->Entry += EntrySize;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// One descriptor
// ---------------------------------------------------------------------------

// The source element: the first type whose range holds the source wins; the
// ranges are compared in 32 bits so that a range ending past 0xFFFF does not
// wrap. A source in no range keeps its device address, with no type.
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

// The flags that the descriptor's own bits give.
template <class VIEW>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE ULONG DescriptorFlags(const VIEW* View) {
    const ULONG Status = DescriptorByte(View, ED_FLAGS) & (ED_FULL | ED_EXCEPT | ED_ACCESS);
    const ULONG Bus = DescriptorByte(View, ED_BUS_FLAGS) & (ED_LU_VALID | ED_ID_VALID | ED_NOT_BUS);
    const ULONG Source = DescriptorByte(View, ED_SOURCE_FLAGS) & (ED_INVERT | ED_SVALID);
    return Status | Bus << 8 | Source << 16;
}

// The exception code of an element in exception, from its sense bytes.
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

// Fills one entry, already zero, from one descriptor: its element, its
// source, its flags, its exception, its bus address, its label and, for a
// drive, its identifier.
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

}  // namespace

MINIPORT_PAGED_CODE
ULONG MapElementException(const UCHAR* Descriptor) {
    return ExceptionCodeFromSense(Descriptor[ED_ASC], Descriptor[ED_ASCQ]);
}
