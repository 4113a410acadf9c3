// Soak: many random requests through the class driver and the miniport
// against the simulated library kept in a state file, with the library's
// fault rules switched on and off at random. After every request nothing is
// outstanding, the per-device record is sound and a failure answers nothing;
// at the end every cartridge is still there exactly once, and the state file
// opens again with the same contents.
//
//   CHGR_SOAK_SEED=<n>      replays a run (the seed is printed at the start)
//   CHGR_SOAK_REQUESTS=<n>  changes the number of requests (100000)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "record_invariants.h"
#include "session.h"
#include "sim/library.h"

namespace hardening {
namespace {

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0') {
        ADD_FAILURE() << name << "=" << text << " is not a decimal number; using " << fallback;
        return fallback;
    }
    return value;
}

// A state file in memory-backed storage where there is some: the library
// writes every change through to the file, and the soak makes many.
std::filesystem::path soakFolder() {
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    return base / ("chgr-soak-" + std::to_string(::getpid()));
}

// Every label in the library and how often it occurs.
std::map<std::string, int> labelsOf(const sim::Library& library) {
    std::map<std::string, int> labels;
    for (const sim::ElementView& element : library.elements()) {
        if (element.full) {
            ++labels[element.label];
        }
    }
    return labels;
}

// The fault rules switched on at random, in the library's own text form.
const char* const kFaultRules[] = {
    "fail:A5:06/28/01",   "fail:A5@3:05/3B/0E", "fail:A6:04/44/00", "fail:B8@1:06/2A/01", "fail:B8:05/24/00",
    "fail:1A@2:06/29/00", "fail:2B:0B/47/00",   "fail:1E:02/04/00", "fail:07:03/11/00", "fail:37@1:06/28/00",
    "fail:00:02/04/01",   "fail:12:05/20/00",   "refuse-dvcid",     "refuse-voltag",    "offline",
    "magazine-removed",   "selftest-fail",      "truncate:8",       "truncate:57",      "truncate:300",
    "busy:2",             "busy:5",             "unreachable-after:0",
};

class Soak {
public:
    Soak(std::uint64_t seed, sim::Library& library, Session& session)
        : random_(seed), library_(library), session_(session), layout_(library.layout()) {}

    void step() {
        maybeSwitchFaults();
        const RequestCase request = randomRequest();
        const Outcome outcome = session_.run(request);
        ++requests_;
        if (!NT_SUCCESS(outcome.status)) {
            ++failed_;
        }
        ASSERT_EQ(host::Pool::instance().outstanding(), 0u) << request.name << " left pool blocks outstanding";
        ASSERT_EQ(recordViolation(outcome.record), "") << "after " << request.name;
        if (request.kind == RequestKind::Control) {
            ASSERT_LE(outcome.information, request.outputLength) << request.name;
            if (!NT_SUCCESS(outcome.status)) {
                ASSERT_EQ(outcome.information, 0u) << request.name << " answered " << describe(outcome.status);
            }
        }
    }

    void clearFaults() { ASSERT_TRUE(library_.clearFaults().ok()); }

    std::uint64_t requests() const { return requests_; }
    std::uint64_t failed() const { return failed_; }
    std::uint64_t rulesSwitchedOn() const { return rulesOn_; }

private:
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    void maybeSwitchFaults() {
        if (!chance(0.01)) {
            return;
        }
        if (!faultsOn_ || chance(0.3)) {
            const char* text = kFaultRules[below(std::size(kFaultRules))];
            auto rule = sim::parseFaultRule(text);
            ASSERT_TRUE(rule.ok()) << text;
            ASSERT_TRUE(library_.addFault(rule.value()).ok()) << text;
            faultsOn_ = true;
            ++rulesOn_;
        } else {
            clearFaults();
            faultsOn_ = false;
        }
    }

    // Mostly an element that exists, now and then one past the end.
    CHANGER_ELEMENT randomElement(ELEMENT_TYPE type) {
        std::uint32_t count = 1;
        switch (type) {
            case ChangerTransport: count = layout_.transport.count; break;
            case ChangerSlot: count = layout_.slot.count; break;
            case ChangerIEPort: count = layout_.iePort.count; break;
            case ChangerDrive: count = layout_.drive.count; break;
            default: break;
        }
        const std::uint32_t address = chance(0.03) ? count + below(3) : below(std::max<std::uint32_t>(count, 1));
        return element(type, address);
    }

    // An element that is full (or empty) now, as the library has it.
    CHANGER_ELEMENT elementThatIs(bool full) {
        std::vector<sim::ElementView> candidates;
        for (const sim::ElementView& view : library_.elements()) {
            if (view.full == full && view.kind != sim::ElementKind::Transport) {
                candidates.push_back(view);
            }
        }
        if (candidates.empty()) {
            return randomStorage();
        }
        const sim::ElementView& view = candidates[below(static_cast<std::uint32_t>(candidates.size()))];
        return element(static_cast<ELEMENT_TYPE>(view.kind),
                       static_cast<ULONG>(view.address - layout_.of(view.kind).first));
    }

    CHANGER_ELEMENT randomStorage() {
        static constexpr ELEMENT_TYPE kTypes[] = {ChangerSlot, ChangerSlot, ChangerSlot, ChangerDrive, ChangerIEPort};
        return randomElement(kTypes[below(std::size(kTypes))]);
    }

    RequestCase control(const char* name, ULONG code, Bytes input, ULONG outputLength) {
        RequestCase request;
        request.name = name;
        request.code = code;
        request.input = std::move(input);
        request.outputLength = outputLength;
        return request;
    }

    RequestCase randomRequest() {
        const std::uint32_t pick = below(100);
        if (pick < 30) {
            CHANGER_MOVE_MEDIUM move{};
            move.Transport = randomElement(ChangerTransport);
            // Half the moves are ones the library can carry out.
            const bool feasible = chance(0.5);
            move.Source = feasible ? elementThatIs(true) : randomStorage();
            move.Destination = feasible ? elementThatIs(false) : randomStorage();
            return control("move", IOCTL_CHANGER_MOVE_MEDIUM, bytesOf(move), sizeof move);
        }
        if (pick < 40) {
            CHANGER_EXCHANGE_MEDIUM exchange{};
            exchange.Transport = randomElement(ChangerTransport);
            const bool feasible = chance(0.5);
            exchange.Source = feasible ? elementThatIs(true) : randomStorage();
            exchange.Destination1 = feasible ? elementThatIs(true) : randomStorage();
            exchange.Destination2 = chance(0.3) ? exchange.Source : randomStorage();
            return control("exchange", IOCTL_CHANGER_EXCHANGE_MEDIUM, bytesOf(exchange), sizeof exchange);
        }
        if (pick < 65) {
            static constexpr ELEMENT_TYPE kTypes[] = {AllElements, ChangerTransport, ChangerSlot, ChangerIEPort,
                                                      ChangerDrive};
            CHANGER_READ_ELEMENT_STATUS read{};
            read.ElementList.Element = randomElement(kTypes[below(std::size(kTypes))]);
            read.ElementList.NumberOfElements = 1 + below(50);
            read.VolumeTagInfo = chance(0.7) ? TRUE : FALSE;
            const std::size_t entry = chance(0.8) ? sizeof(CHANGER_ELEMENT_STATUS_EX) : sizeof(CHANGER_ELEMENT_STATUS);
            return control("element status", IOCTL_CHANGER_GET_ELEMENT_STATUS, bytesOf(read),
                           static_cast<ULONG>(read.ElementList.NumberOfElements * entry));
        }
        if (pick < 73) {
            CHANGER_SET_ACCESS access{};
            access.Element = chance(0.9) ? randomElement(ChangerIEPort) : randomStorage();
            access.Control = below(chance(0.95) ? 4 : 8);
            return control("access", IOCTL_CHANGER_SET_ACCESS, bytesOf(access), sizeof access);
        }
        if (pick < 78) {
            return control("parameters", IOCTL_CHANGER_GET_PARAMETERS, {}, sizeof(GET_CHANGER_PARAMETERS));
        }
        if (pick < 83) {
            CHANGER_INITIALIZE_ELEMENT_STATUS initialize{};
            initialize.ElementList.Element = chance(0.5) ? element(AllElements, 0) : randomStorage();
            initialize.ElementList.NumberOfElements = 1 + below(40);
            initialize.BarCodeScan = chance(0.5) ? TRUE : FALSE;
            return control("initialize element status", IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, bytesOf(initialize),
                           sizeof initialize);
        }
        if (pick < 88) {
            CHANGER_SET_POSITION position{};
            position.Transport = randomElement(ChangerTransport);
            position.Destination = randomStorage();
            return control("position", IOCTL_CHANGER_SET_POSITION, bytesOf(position), sizeof position);
        }
        if (pick < 93) {
            return control("status", IOCTL_CHANGER_GET_STATUS, {}, 0);
        }
        if (pick < 97) {
            return control("product data", IOCTL_CHANGER_GET_PRODUCT_DATA, {}, sizeof(CHANGER_PRODUCT_DATA));
        }
        RequestCase other;
        other.name = pick < 99 ? "diagnostics" : "start";
        other.kind = pick < 99 ? RequestKind::Diagnostics : RequestKind::Start;
        return other;
    }

    std::mt19937_64 random_;
    sim::Library& library_;
    Session& session_;
    sim::Layout layout_;
    bool faultsOn_ = false;
    std::uint64_t requests_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t rulesOn_ = 0;
};

TEST(Soak, RandomRequestsUnderRandomFaultsLoseNoCartridge) {
    const std::uint64_t seed = environmentNumber("CHGR_SOAK_SEED", std::random_device{}());
    const std::uint64_t count = environmentNumber("CHGR_SOAK_REQUESTS", 100000);
    std::printf("soak: seed %llu (replay with CHGR_SOAK_SEED=%llu), %llu requests\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(count));
    RecordProperty("seed", std::to_string(seed));

    const std::filesystem::path folder = soakFolder();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path stateFile = folder / "library.json";

    std::map<std::string, int> labelsBefore;
    std::map<std::string, int> labelsAfter;
    {
        auto made = sim::Library::create(stateFile, sim::defaultShape(), sim::Overwrite::Replace);
        ASSERT_TRUE(made.ok()) << made.error().message;
        std::unique_ptr<sim::Library> library = std::move(made).value();
        labelsBefore = labelsOf(*library);
        ASSERT_EQ(labelsBefore.size(), sim::defaultShape().fill);
        ASSERT_TRUE(std::all_of(labelsBefore.begin(), labelsBefore.end(), [](const auto& l) { return l.second == 1; }));

        host::Pool::instance().reset();
        Session session(*library);
        ASSERT_EQ(session.start(), STATUS_SUCCESS);
        Soak soak(seed, *library, session);
        const auto began = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < count; ++i) {
            ASSERT_NO_FATAL_FAILURE(soak.step()) << "request " << i << " of the run with seed " << seed;
            if (i % 1000 == 0) {
                ASSERT_EQ(labelsOf(*library), labelsBefore) << "after request " << i << " of the run with seed " << seed;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ASSERT_NO_FATAL_FAILURE(soak.clearFaults());
        std::printf("soak: %llu requests (%llu failed), %llu fault rules switched on, %.1f s\n",
                    static_cast<unsigned long long>(soak.requests()), static_cast<unsigned long long>(soak.failed()),
                    static_cast<unsigned long long>(soak.rulesSwitchedOn()), seconds);
        labelsAfter = labelsOf(*library);
        EXPECT_EQ(labelsAfter, labelsBefore) << "run with seed " << seed;
    }
    EXPECT_EQ(host::Pool::instance().outstanding(), 0u);

    // The library let go of its file; it opens again with the same cartridges.
    auto reopened = sim::Library::open(stateFile);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message;
    EXPECT_EQ(labelsOf(*reopened.value()), labelsAfter);
    reopened.value().reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace hardening
