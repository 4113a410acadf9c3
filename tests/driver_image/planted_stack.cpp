// One fault of the stack check per build (-DPLANT_...), each reached from
// DriverEntry as the entry table's routines are.
#include "miniport.h"

#if defined(_MSC_VER)
#define PLANTED_NOINLINE __declspec(noinline)
#else
#define PLANTED_NOINLINE __attribute__((noinline))
#endif

extern "C" void PlantedRegister(const void* Routine);
extern "C" void PlantedConsume(UCHAR* Buffer, ULONG Length);

#if defined(PLANT_RECURSION)
// A walk that calls itself twice per step: no compiler turns it into a loop.
MINIPORT_PAGED_CODE PLANTED_NOINLINE ULONG PlantedWalk(const UCHAR* Tree) {
    if (Tree[0] == 0) {
        return 1;
    }
    return PlantedWalk(Tree + Tree[0]) + PlantedWalk(Tree + 1);
}
#define PLANTED_ROUTINE PlantedWalk
#elif defined(PLANT_DYNAMIC_FRAME)
MINIPORT_PAGED_CODE PLANTED_NOINLINE ULONG PlantedDynamicFrame(ULONG Length) {
    UCHAR* Buffer = (UCHAR*)__builtin_alloca(Length);
    PlantedConsume(Buffer, Length);
    return Buffer[0];
}
#define PLANTED_ROUTINE PlantedDynamicFrame
#elif defined(PLANT_INDIRECT_CALL)
extern "C" ULONG (*PlantedHook)(ULONG);
MINIPORT_PAGED_CODE PLANTED_NOINLINE ULONG PlantedCallThroughPointer(ULONG Value) { return PlantedHook(Value) * 3; }
#define PLANTED_ROUTINE PlantedCallThroughPointer
#elif defined(PLANT_DEEP_CHAIN)
// Two frames of 600 bytes, one calling the other: 1,200 bytes on one chain.
MINIPORT_PAGED_CODE PLANTED_NOINLINE ULONG PlantedInnerFrame(ULONG Value) {
    UCHAR Buffer[600];
    PlantedConsume(Buffer, sizeof(Buffer));
    return Buffer[Value % sizeof(Buffer)];
}
MINIPORT_PAGED_CODE PLANTED_NOINLINE ULONG PlantedOuterFrame(ULONG Value) {
    UCHAR Buffer[600];
    PlantedConsume(Buffer, sizeof(Buffer));
    return Buffer[Value % sizeof(Buffer)] + PlantedInnerFrame(Value);
}
#define PLANTED_ROUTINE PlantedOuterFrame
#endif

extern "C" MINIPORT_INIT_CODE NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (void)DriverObject;
    (void)RegistryPath;
    PlantedRegister((const void*)&PLANTED_ROUTINE);
    return STATUS_SUCCESS;
}
