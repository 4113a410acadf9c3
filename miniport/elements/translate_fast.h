// The fast path of the element status walk (translate.cpp), kept apart from
// the walk's steps so that those read as the device's format lays them out.
//
// Most descriptors lie wholly inside the report, up to the last byte the
// translation reads of them. A run of those is read in place, through a view
// with no bound test, in a loop specialised by entry form, labels and
// identifiers, each entry cleared in cache-line pieces just before it is
// filled. The output room is cleared a block ahead of the entries rather than
// all at once before the walk, and the report and the room are asked for
// from memory a few KiB ahead. Only the descriptors that the end of the
// report cuts short go through the walk's bounded reader. Both readings give
// the same entry for the same bytes; fuzz_translate_paths holds them to it.
//
// Included by translate.cpp alone, which supplies the steps: the fast path
// is inlined into the walk. Built as an object of its own, with calls into
// it, the walk over slot pages into the plain entry took 6% longer.
#pragma once

#include "element_status.h"
#include "miniport.h"
#include "scsi_changer.h"

namespace {

// What the walk needs from the request and the page for each descriptor.
struct PAGE_CONTEXT {
    const ELEMENT_ADDRESS_MAP* Map;
    ULONG ElementType;    // the page's element type code, a map index
    ULONG FirstAddress;   // the map's first address of that type
    BOOLEAN CopyLabels;   // the request wants labels and the page carries them
    BOOLEAN Extended;     // entries are CHANGER_ELEMENT_STATUS_EX
    BOOLEAN Identifiers;  // drives into extended entries: device identifiers are copied
};

// The request's output room, cleared a block at a time just ahead of the
// entries written into it (CLEAR_AHEAD_BLOCK says why).
struct OUTPUT_ROOM {
    UCHAR* Start;
    ULONG64 Length;
    ULONG64 Cleared;  // bytes from Start already zero
};

// Where the walk stands: the next descriptor and the next entry.
struct WALK_POSITION {
    ULONG64 Descriptor;  // from the start of the report
    ULONG64 Entry;       // from the start of the room
};

#define CACHE_LINE_LENGTH 64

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

#if defined(__GNUC__) || defined(__clang__)
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void PrefetchForWrite(const UCHAR* Line) { __builtin_prefetch(Line, /* write */ 1, /* keep */ 3); }
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void PrefetchForRead(const UCHAR* Line) { __builtin_prefetch(Line, /* read */ 0, /* keep */ 3); }
#else
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void PrefetchForWrite(const UCHAR*) {}
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void PrefetchForRead(const UCHAR*) {}
#endif

// The output room is cleared a block at a time, just ahead of the entries
// written into it: a large inventory's room is several MiB, and clearing it
// all before the walk would send it through the caches twice. The block is
// small (a few entries) so that the cleared lines are still in the first-level
// cache when the entries are written, and the clearing stores interleave with
// the walk instead of stalling it in bursts; with 16 KiB blocks the cost per
// entry grew by a third once the room outgrew the second-level cache.
#define CLEAR_AHEAD_BLOCK 1024

// A room of Length bytes at Start, none of it cleared yet.
MINIPORT_PAGED_CODE
void OpenOutputRoom(OUTPUT_ROOM* Room, PVOID Start, ULONG Length) {
    Room->Start = (UCHAR*)Start;
    Room->Length = Length;
    Room->Cleared = 0;
}

// Makes the room zero up to End (at most its length), a block ahead.
MINIPORT_PAGED_CODE
void ClearOutputRoomThrough(OUTPUT_ROOM* Room, ULONG64 End) {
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

// The page's descriptors from Position on that lie wholly inside the report
// (up to what the page's entries take of them) and whose entries fit the
// room, at most Count.
MINIPORT_PAGED_CODE
ULONG64 WholeDescriptors(const PAGE_CONTEXT* Page, const WALK_POSITION* Position, ULONG64 Count,
                         ULONG64 DescriptorLength, ULONG64 ReportSize, const OUTPUT_ROOM* Room) {
    const ULONG64 Reach = DescriptorReach(Page);
    const ULONG64 EntrySize = ElementStatusEntrySize(Page->Extended);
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

// A descriptor every byte of which that the translation reads is inside the
// report: read in place.
struct WHOLE_DESCRIPTOR {
    const UCHAR* Start;
};

MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE UCHAR DescriptorByte(const WHOLE_DESCRIPTOR* View, ULONG Offset) { return View->Start[Offset]; }

// The destination is already zero; in place the copy is a few moves.
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void DescriptorCopy(const WHOLE_DESCRIPTOR* View, ULONG Offset, UCHAR* Destination,
                                         ULONG Length) {
    RtlCopyMemory(Destination, View->Start + Offset, Length);
}

// In place the blank-label test is two overlapping 8-byte reads.
static_assert(ED_BLANK_TAG_TEST_LENGTH >= 8 && ED_BLANK_TAG_TEST_LENGTH <= 16, "two 8-byte reads cover the test");

MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE BOOLEAN DescriptorTagBlank(const WHOLE_DESCRIPTOR* View) {
    ULONG64 Head, Tail;
    RtlCopyMemory(&Head, View->Start + ED_PRIMARY_TAG, sizeof Head);
    RtlCopyMemory(&Tail, View->Start + ED_PRIMARY_TAG + ED_BLANK_TAG_TEST_LENGTH - sizeof Tail, sizeof Tail);
    return (Head | Tail) == 0;
}

// The page's choices fixed at compile time for a run of whole descriptors,
// so that the run carries no test of them per descriptor.
template <BOOLEAN COPY_LABELS, BOOLEAN IDENTIFIERS>
struct FIXED_CHOICES {
    MINIPORT_PAGED_CODE static BOOLEAN CopyLabels(const PAGE_CONTEXT*) { return COPY_LABELS; }
    MINIPORT_PAGED_CODE static BOOLEAN Identifiers(const PAGE_CONTEXT*) { return IDENTIFIERS; }
};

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

// The descriptors read in place, each entry cleared just before STEPS fill
// it. The page and the room are worked on in copies of their own: the
// entries are written byte-wise, and the compiler would otherwise read both
// back from memory after every entry.
template <class STEPS, ULONG64 ENTRY_SIZE, class CHOICES>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void TranslateRunOfForm(const WHOLE_RUN* Run) {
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
        STEPS::template Translate<WHOLE_DESCRIPTOR, CHOICES>(&View, &Page, RoomStart + Entry);
        Descriptor += Run->DescriptorLength;
        Entry += ENTRY_SIZE;
    }
    Run->Position->Descriptor = Descriptor;
    Run->Position->Entry = Entry;
    if (Run->Room->Cleared < Entry) {
        Run->Room->Cleared = Entry;
    }
}

// A run in the one of its six forms that the page takes. STEPS is the walk's
// translation of one descriptor into one entry, already zero:
//   template <class VIEW, class CHOICES>
//   static void Translate(const VIEW*, const PAGE_CONTEXT*, UCHAR* Entry);
// VIEW gives the descriptor's bytes (DescriptorByte, DescriptorCopy,
// DescriptorTagBlank); CHOICES gives the page's CopyLabels and Identifiers.
// The caller is a routine of its own: gcc for Windows leaves template
// instances in .text whatever section the template names, so every template
// here is inlined into it.
template <class STEPS>
MINIPORT_PAGED_CODE
MINIPORT_FORCEINLINE void TranslateWholeRun(const WHOLE_RUN* Run) {
    constexpr ULONG64 Extended = sizeof(CHANGER_ELEMENT_STATUS_EX);
    constexpr ULONG64 Plain = sizeof(CHANGER_ELEMENT_STATUS);
    const PAGE_CONTEXT* Page = Run->Page;
    if (Page->Identifiers) {
        Page->CopyLabels ? TranslateRunOfForm<STEPS, Extended, FIXED_CHOICES<TRUE, TRUE>>(Run)
                         : TranslateRunOfForm<STEPS, Extended, FIXED_CHOICES<FALSE, TRUE>>(Run);
    } else if (Page->Extended) {
        Page->CopyLabels ? TranslateRunOfForm<STEPS, Extended, FIXED_CHOICES<TRUE, FALSE>>(Run)
                         : TranslateRunOfForm<STEPS, Extended, FIXED_CHOICES<FALSE, FALSE>>(Run);
    } else {
        Page->CopyLabels ? TranslateRunOfForm<STEPS, Plain, FIXED_CHOICES<TRUE, FALSE>>(Run)
                         : TranslateRunOfForm<STEPS, Plain, FIXED_CHOICES<FALSE, FALSE>>(Run);
    }
}

}  // namespace

