// Placeholders until the device-configuration routines land; delete each as its routine arrives.
#include "miniport.h"
NTSTATUS ChangerGetParameters(PDEVICE_OBJECT, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS ChangerGetProductData(PDEVICE_OBJECT, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }
