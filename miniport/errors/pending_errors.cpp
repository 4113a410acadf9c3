// Placeholders until the sense and self-test routines land; delete this file when they do.
#include "miniport.h"
void ChangerError(PDEVICE_OBJECT, PSCSI_REQUEST_BLOCK, NTSTATUS*, BOOLEAN*) {}
NTSTATUS ChangerPerformDiagnostics(PDEVICE_OBJECT, PWMI_CHANGER_PROBLEM_DEVICE_ERROR) { return STATUS_INVALID_DEVICE_REQUEST; }
