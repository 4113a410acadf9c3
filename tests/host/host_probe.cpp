// Built by the test devices_stand_below_the_host only, and must not build:
// the devices link the base, not the class driver above them.
#include "host/class_driver.h"
