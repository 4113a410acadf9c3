// The SG driver's answer codes that <scsi/sg.h> leaves out: the host byte
// (the low-level driver's verdict) and the driver byte, as the Linux SCSI
// midlayer defines them (include/scsi/scsi_status.h in the kernel).
#pragma once

#include <cstdint>

namespace devices::sg {

inline constexpr int kMinimumVersion = 30000;  // the SG_IO interface (sg v3)

enum HostStatus : std::uint16_t {
    kDidOk = 0x00,
    kDidNoConnect = 0x01,
    kDidBusBusy = 0x02,
    kDidTimeOut = 0x03,
    kDidBadTarget = 0x04,
    kDidAbort = 0x05,
    kDidParity = 0x06,
    kDidError = 0x07,
    kDidReset = 0x08,
    kDidBadIntr = 0x09,
    kDidPassthrough = 0x0a,
    kDidSoftError = 0x0b,
    kDidImmRetry = 0x0c,
    kDidRequeue = 0x0d,
    kDidTransportDisrupted = 0x0e,
    kDidTransportFailfast = 0x0f,
};

inline constexpr std::uint16_t kDriverMask = 0x0f;
inline constexpr std::uint16_t kDriverTimeout = 0x06;
inline constexpr std::uint16_t kDriverSense = 0x08;

}  // namespace devices::sg
