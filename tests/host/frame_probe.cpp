// Built by the test frame_is_private_to_the_miniport only, and must not
// build: code that links the host and the miniport, as the tool does, cannot
// reach the miniport's own declarations.
#include "miniport.h"
