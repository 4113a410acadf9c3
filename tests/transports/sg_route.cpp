/*
 * Reroutes a simulated library through the fake SG node. throughSg attaches the library to the
 * preloaded fake_sg, opens an SgDevice on the node and keeps it in one shared slot, so one route
 * exists at a time. main runs the binary again with the preload when it is missing, and releases
 * the slot after the cases.
 */
#include "sg_route.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devices/sg_device.h"

namespace transports_test {
namespace {

constexpr const char* kNode = "/dev/sg-fake0";

std::unique_ptr<devices::SgDevice>& current() {
    static std::unique_ptr<devices::SgDevice> device;
    return device;
}

bool fakeNodeLoaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "fake_sg") != nullptr;
}

}  // namespace

base::ScsiDevice& throughSg(base::ScsiDevice& library) {
    using Attach = void (*)(base::ScsiDevice*);
    // Looked up by name at run time, so the binary links without fake_sg; null means that it was
    // not preloaded.
    static const auto attach = reinterpret_cast<Attach>(dlsym(RTLD_DEFAULT, "chgr_fake_sg_attach"));
    if (attach == nullptr) {
        ADD_FAILURE() << "fake_sg is not loaded: this case ran on the library directly";
        return library;
    }
    // The old device is closed before the fake node is given another library, so none stays open
    // across the switch.
    current().reset();
    attach(&library);
    setenv("CHGR_FAKE_SG_PATH", kNode, 1);
    auto device = devices::SgDevice::open(kNode);
    if (!device) {
        ADD_FAILURE() << device.error().message << " (this case ran on the library directly)";
        return library;
    }
    current() = std::move(device).value();
    return *current();
}

// Before the fake node's own tables go away at exit.
void releaseSgRoute() { current().reset(); }

}  // namespace transports_test

// The fake node must be in place before anything runs: without it in
// LD_PRELOAD this binary runs itself again with it.
int main(int argc, char** argv) {
    if (!transports_test::fakeNodeLoaded()) {
        setenv("LD_PRELOAD", FAKE_SG_LIBRARY, 1);
        std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        execv("/proc/self/exe", argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    transports_test::releaseSgRoute();
    return failed;
}
