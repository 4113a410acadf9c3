// The simulator's end-to-end cases, run through SG_IO: force-included into a
// second build of tests/e2e, this makes the device that a case starts the
// miniport on go through the fake /dev/sg node (fake_sg) and the SG device
// instead of being called directly. The cases themselves are not touched;
// what they check on the library object they still check on it.
#pragma once

#include "host/class_driver.h"

namespace transports_test {

// Hands `library` to the fake node and returns an SG device opened on the
// node (valid until the next call or releaseSgRoute).
base::ScsiDevice& throughSg(base::ScsiDevice& library);
void releaseSgRoute();

}  // namespace transports_test

// ClassDriver::startDevice is declared above; every later call goes through SG_IO.
#define startDevice(device, ...) startDevice(::transports_test::throughSg(device) __VA_OPT__(, ) __VA_ARGS__)
