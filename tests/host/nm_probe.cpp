// A library that calls outside the platform interface: the symbol check must
// refuse it, or it would pass anything.
extern "C" void* malloc(unsigned long size);
extern "C" void* ProbeAllocate() { return malloc(16); }
