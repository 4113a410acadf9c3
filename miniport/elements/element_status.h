// What the element-status operation and its translation share.
#pragma once

#include "miniport.h"

typedef uint64_t ULONG64;  // counts times entry sizes, lengths past 32 bits

// The extended entry (with drive identifiers) is answered only when the
// output room holds one for every element asked for; the product is formed
// in 64 bits, since a 32-bit count times 156 does not fit in 32.
inline BOOLEAN ElementStatusEntryIsExtended(ULONG NumberOfElements, ULONG OutputBufferLength) {
    return (ULONG64)OutputBufferLength >= (ULONG64)NumberOfElements * sizeof(CHANGER_ELEMENT_STATUS_EX);
}

inline ULONG64 ElementStatusEntrySize(BOOLEAN Extended) {
    return Extended ? sizeof(CHANGER_ELEMENT_STATUS_EX) : sizeof(CHANGER_ELEMENT_STATUS);
}
