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

// One element descriptor, seen through the end of the report buffer: a
// descriptor that the buffer cuts short reads as zero past its end, just as
// the bytes the device did not send read as zero in the cleared buffer.
struct DESCRIPTOR_VIEW {
    const UCHAR* Start;  // first byte; always inside the report
    ULONG Present;       // bytes from Start to the end of the report
};

UCHAR DescriptorByte(const DESCRIPTOR_VIEW* View, ULONG Offset) {
    return Offset < View->Present ? View->Start[Offset] : 0;
}

USHORT DescriptorGet16(const DESCRIPTOR_VIEW* View, ULONG Offset) {
    const UCHAR Bytes[2] = {DescriptorByte(View, Offset), DescriptorByte(View, Offset + 1)};
    return ScsiGet16(Bytes);
}

// The destination is already zero, so copying the bytes present is enough.
void DescriptorCopy(const DESCRIPTOR_VIEW* View, ULONG Offset, UCHAR* Destination, ULONG Length) {
    if (Offset >= View->Present) {
        return;
    }
    ULONG Available = View->Present - Offset;
    RtlCopyMemory(Destination, View->Start + Offset, Available < Length ? Available : Length);
}

BOOLEAN DescriptorBytesZero(const DESCRIPTOR_VIEW* View, ULONG Offset, ULONG Length) {
    for (ULONG Index = 0; Index < Length; Index++) {
        if (DescriptorByte(View, Offset + Index) != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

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
    ULONG ElementType;  // the page's element type code, a map index
    BOOLEAN CopyLabels;  // the request wants labels and the page carries them
    BOOLEAN Extended;    // entries are CHANGER_ELEMENT_STATUS_EX
};

// The first type whose range holds the source wins; the ranges are compared
// in 32 bits so that a range ending past 0xFFFF does not wrap.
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

ULONG DescriptorFlags(const DESCRIPTOR_VIEW* View) {
    UCHAR Status = DescriptorByte(View, ED_FLAGS);
    UCHAR Bus = DescriptorByte(View, ED_BUS_FLAGS);
    UCHAR Source = DescriptorByte(View, ED_SOURCE_FLAGS);
    ULONG Flags = 0;
    if (Status & ED_FULL) Flags |= ELEMENT_STATUS_FULL;
    if (Status & ED_EXCEPT) Flags |= ELEMENT_STATUS_EXCEPT;
    if (Status & ED_ACCESS) Flags |= ELEMENT_STATUS_ACCESS;
    if (Bus & ED_LU_VALID) Flags |= ELEMENT_STATUS_LUN_VALID;
    if (Bus & ED_ID_VALID) Flags |= ELEMENT_STATUS_ID_VALID;
    if (Bus & ED_NOT_BUS) Flags |= ELEMENT_STATUS_NOT_BUS;
    if (Source & ED_INVERT) Flags |= ELEMENT_STATUS_INVERT;
    if (Source & ED_SVALID) Flags |= ELEMENT_STATUS_SVALID;
    return Flags;
}

// The primary volume tag. A full element whose label is blank (its first
// bytes all zero) is reported as an unreadable label rather than as an
// unlabelled cartridge.
void TranslateLabel(const DESCRIPTOR_VIEW* View, PCHANGER_ELEMENT_STATUS Entry) {
    if (DescriptorBytesZero(View, ED_PRIMARY_TAG, ED_BLANK_TAG_TEST_LENGTH)) {
        Entry->Flags |= ELEMENT_STATUS_EXCEPT;
        Entry->ExceptionCode = ERROR_LABEL_UNREADABLE;
        return;
    }
    DescriptorCopy(View, ED_PRIMARY_TAG, Entry->PrimaryVolumeID, ED_PRIMARY_TAG_LENGTH);
    Entry->Flags |= ELEMENT_STATUS_PVOLTAG;
}

// The device identifier (SMC DVCID) of a drive: vendor, product and serial
// number at fixed positions, each taken only when the identifier length
// still covers it.
void TranslateDriveIdentifier(const DESCRIPTOR_VIEW* View, PCHANGER_ELEMENT_STATUS_EX Entry) {
    ULONG Remaining = DescriptorByte(View, ED_IDENTIFIER_LENGTH);
    if (Remaining >= VENDOR_ID_LENGTH) {
        DescriptorCopy(View, ED_IDENTIFIER_VENDOR, Entry->VendorIdentification, VENDOR_ID_LENGTH);
        Remaining -= VENDOR_ID_LENGTH;
    }
    if (Remaining >= PRODUCT_ID_LENGTH) {
        DescriptorCopy(View, ED_IDENTIFIER_PRODUCT, Entry->ProductIdentification, PRODUCT_ID_LENGTH);
        Remaining -= PRODUCT_ID_LENGTH;
    }
    if (Remaining == 10 || Remaining == 12) {
        DescriptorCopy(View, ED_IDENTIFIER_SERIAL, Entry->SerialNumber, Remaining);
        Entry->Flags |= ELEMENT_STATUS_PRODUCT_DATA;
    }
}

// Fills one entry, already zero, from one descriptor.
void TranslateDescriptor(const DESCRIPTOR_VIEW* View, const PAGE_CONTEXT* Page, UCHAR* EntryBytes) {
    PCHANGER_ELEMENT_STATUS Entry = (PCHANGER_ELEMENT_STATUS)EntryBytes;

    // Below the type's first address the difference wraps in 32 bits.
    Entry->Element.ElementType = (ELEMENT_TYPE)Page->ElementType;
    Entry->Element.ElementAddress =
        (ULONG)DescriptorGet16(View, ED_ADDRESS) - (ULONG)Page->Map->FirstElement[Page->ElementType];

    if (DescriptorByte(View, ED_SOURCE_FLAGS) & ED_SVALID) {
        TranslateSource(Page->Map, DescriptorGet16(View, ED_SOURCE), &Entry->SrcElementAddress);
    }

    Entry->Flags = DescriptorFlags(View);
    if (DescriptorByte(View, ED_FLAGS) & ED_EXCEPT) {
        Entry->ExceptionCode = ExceptionCodeFromSense(DescriptorByte(View, ED_ASC), DescriptorByte(View, ED_ASCQ));
    }
    UCHAR Bus = DescriptorByte(View, ED_BUS_FLAGS);
    if (Bus & ED_ID_VALID) {
        Entry->TargetId = DescriptorByte(View, ED_BUS_ADDRESS);
    }
    if (Bus & ED_LU_VALID) {
        Entry->Lun = Bus & ED_LUN_MASK;
    }

    if (Page->CopyLabels && (DescriptorByte(View, ED_FLAGS) & ED_FULL)) {
        TranslateLabel(View, Entry);
    }
    if (Page->ElementType == ChangerDrive && Page->Extended) {
        TranslateDriveIdentifier(View, (PCHANGER_ELEMENT_STATUS_EX)EntryBytes);
    }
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
void PrefetchForWrite(const UCHAR* Line) { __builtin_prefetch(Line, /* write */ 1, /* keep */ 3); }
void PrefetchForRead(const UCHAR* Line) { __builtin_prefetch(Line, /* read */ 0, /* keep */ 3); }
#else
void PrefetchForWrite(const UCHAR*) {}
void PrefetchForRead(const UCHAR*) {}
#endif

struct OUTPUT_ROOM {
    UCHAR* Start;
    ULONG64 Length;
    ULONG64 Cleared;  // bytes from Start already zero
};

// Makes the room zero up to End (at most its length), a block ahead.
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
    for (ULONG64 Line = Target + PREFETCH_ROOM_AHEAD - CLEAR_AHEAD_BLOCK; Line < Target + PREFETCH_ROOM_AHEAD;
         Line += CACHE_LINE_LENGTH) {
        if (Line < Room->Length) {
            PrefetchForWrite(Room->Start + Line);
        }
    }
}

// The walk: page by page, one entry per descriptor, each cleared just before
// it is filled.
void WalkReport(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data, BOOLEAN Extended,
                BOOLEAN VolumeTagInfo, OUTPUT_ROOM* Room) {
    const ULONG64 EntrySize = ElementStatusEntrySize(Extended);
    if (ReportSize < ESD_HEADER_LENGTH) {
        return;
    }

    // Positions are kept in 64 bits: a page's descriptors may reach far past
    // a 32-bit report size before the walk notices.
    LONG Remaining = ScsiGet16(Report + ESD_NUMBER_AVAILABLE);
    ULONG64 PagePosition = ESD_HEADER_LENGTH;
    ULONG64 EntryPosition = 0;

    while (PagePosition + ESP_HEADER_LENGTH <= ReportSize) {
        const UCHAR* Header = Report + PagePosition;
        const ULONG DescriptorLength = ScsiGet16(Header + ESP_DESCRIPTOR_LENGTH);
        const ULONG Count = DescriptorLength == 0 ? 0 : ScsiGet24(Header + ESP_BYTE_COUNT) / DescriptorLength;
        ULONG64 DescriptorPosition = PagePosition + ESP_HEADER_LENGTH;

        if (Count == 0) {
            // An empty page stands for one element of the count.
            if (Remaining != 0) {
                Remaining--;
            }
        } else if (!IsElementTypeInRange(Header[ESP_TYPE])) {
            // No map entry for the type: its descriptors are passed over.
            Remaining -= (LONG)Count;
            DescriptorPosition += (ULONG64)Count * DescriptorLength;
        } else {
            Remaining -= (LONG)Count;
            PAGE_CONTEXT Page;
            Page.Map = &Data->AddressMap;
            Page.ElementType = Header[ESP_TYPE];
            Page.CopyLabels = VolumeTagInfo != FALSE && (Header[ESP_FLAGS] & ESP_PVOLTAG) != 0;
            Page.Extended = Extended;
            for (ULONG Index = 0; Index < Count; Index++) {
                if (DescriptorPosition >= ReportSize || EntryPosition + EntrySize > Room->Length) {
                    return;
                }
                DESCRIPTOR_VIEW View;
                View.Start = Report + DescriptorPosition;
                View.Present = (ULONG)(ReportSize - DescriptorPosition);
                ClearThrough(Room, EntryPosition + EntrySize);
                if (DescriptorPosition + PREFETCH_REPORT_AHEAD < ReportSize) {
                    PrefetchForRead(Report + DescriptorPosition + PREFETCH_REPORT_AHEAD);
                }
                TranslateDescriptor(&View, &Page, Room->Start + EntryPosition);
                DescriptorPosition += DescriptorLength;
                EntryPosition += EntrySize;
            }
        }

        if (Remaining <= 0) {
            return;
        }
        // The next page follows the last whole descriptor.
        PagePosition = DescriptorPosition;
    }
}

}  // namespace

ULONG MapElementException(const UCHAR* Descriptor) {
    return ExceptionCodeFromSense(Descriptor[ED_ASC], Descriptor[ED_ASCQ]);
}

void TranslateElementStatus(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data,
                            ULONG NumberOfElements, BOOLEAN VolumeTagInfo, PVOID Output, ULONG OutputBufferLength) {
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
