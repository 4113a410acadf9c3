// What the host's C++ side and its C class services share.
#pragma once

#include <mcd.h>

namespace host {

// Filled by ChangerClassInitialize while ClassDriver::load runs DriverEntry;
// the driver object's DriverExtension points at it for that time.
struct Registration {
    MCD_INIT_DATA table{};
    bool registered = false;
};

}  // namespace host
