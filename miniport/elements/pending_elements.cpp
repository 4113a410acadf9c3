// Placeholders until the element-status routines land; delete this file when they do.
#include "miniport.h"
NTSTATUS ChangerGetElementStatus(PDEVICE_OBJECT, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS ChangerInitializeElementStatus(PDEVICE_OBJECT, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }
