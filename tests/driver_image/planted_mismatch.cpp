// Every kind of reference that the section mismatch check refuses, each from
// a routine or a table of its own so that the check must name each, and one
// that it allows: initialization code may reach anything.
#include "miniport.h"

#if defined(_MSC_VER)
#define PLANTED_NOINLINE __declspec(noinline)
#else
#define PLANTED_NOINLINE __attribute__((noinline))
#endif

MINIPORT_PAGED_CODE PLANTED_NOINLINE ULONG PagedRoutine(ULONG Value) { return Value * 3 + 1; }
MINIPORT_INIT_CODE PLANTED_NOINLINE ULONG InitRoutine(ULONG Value) { return Value * 5 + 2; }

MINIPORT_RESIDENT_CODE ULONG ResidentCallsPaged(ULONG Value) { return PagedRoutine(Value) * 7; }
MINIPORT_RESIDENT_CODE ULONG ResidentCallsInit(ULONG Value) { return InitRoutine(Value) * 7; }
MINIPORT_PAGED_CODE ULONG PagedCallsInit(ULONG Value) { return InitRoutine(Value) * 7; }
MINIPORT_INIT_CODE ULONG InitCallsPaged(ULONG Value) { return PagedRoutine(Value) * 7; }

// A table placed in a pageable data section, read by resident code.
#if defined(_MSC_VER)
#pragma section("PAGEDATA", read)
extern __declspec(allocate("PAGEDATA")) const UCHAR PagedTable[4] = {1, 2, 3, 4};
#else
extern __attribute__((section("PAGEDATA"))) const UCHAR PagedTable[4] = {1, 2, 3, 4};
#endif
MINIPORT_RESIDENT_CODE ULONG ResidentReadsPagedData(ULONG Index) { return PagedTable[Index & 3]; }

typedef ULONG (*PLANTED_ROUTINE)(ULONG);
extern const PLANTED_ROUTINE ResidentPointerToPaged = PagedRoutine;
extern const PLANTED_ROUTINE ResidentPointerToInit = InitRoutine;
