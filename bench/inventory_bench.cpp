// The inventory's cost, measured in one run:
//   translate/...  TranslateElementStatus over a report of N elements;
//   floor/...      the least memory traffic of any translation: every
//                  report byte read once, every output byte written once,
//                  done four ways; the floor is the fastest in the run;
//   inventory/...  ChangerGetElementStatus end to end through the host's
//                  class driver, against a device that replays a prepared
//                  report (the host and the two READ ELEMENT STATUS passes)
//                  and against the simulated library (its device model too);
//   image/<flavour>/translate/..., image/<flavour>/inventory/replay/...
//                  the same two through each x64 driver image of the build,
//                  loaded by the host's loader, beside the linked build.
// Every inventory request must take exactly two data buffers and two request
// blocks from the pool, and the translation none; the program exits non-zero
// when that is not so. The summary at the end sets the figures side by side.
#include <benchmark/benchmark.h>
#include <miniport.h>
#include <scsi_changer.h>

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/class_driver.h"
#include "host/driver_image.h"
#include "replay_device.h"
#include "report.h"
#include "sim/library.h"
#include "summary.h"

namespace bench {
namespace {

constexpr std::uint32_t kTranslationSizes[] = {1000, 10000, 65535};
constexpr std::uint32_t kReplaySizes[] = {1000, 10000, 50000, 65535};
constexpr std::uint32_t kSimSizes[] = {10000, 50000};
// Two passes of READ ELEMENT STATUS, each with its data buffer and its
// request block.
constexpr double kAllocationsPerInventory = 4;

enum class EntryForm { Extended, Plain };

const char* kindName(PageKind kind) { return kind == PageKind::Slots ? "slots" : "drives"; }
const char* formName(EntryForm form) { return form == EntryForm::Extended ? "ex" : "plain"; }

std::uint32_t entrySize(EntryForm form) {
    return form == EntryForm::Extended ? sizeof(CHANGER_ELEMENT_STATUS_EX) : sizeof(CHANGER_ELEMENT_STATUS);
}

std::string caseName(const char* group, PageKind kind, EntryForm form, std::uint32_t elements) {
    return std::string(group) + "/" + kindName(kind) + "/" + formName(form) + "/" + std::to_string(elements);
}

std::string inventoryName(const char* device, std::uint32_t elements) {
    return std::string("inventory/") + device + "/" + std::to_string(elements);
}

// The output room of a request for `elements` entries of this form: the
// plain form is chosen by a room too small for the extended one.
std::vector<std::uint8_t> outputRoom(EntryForm form, std::uint32_t elements) {
    return std::vector<std::uint8_t>(std::size_t{elements} * entrySize(form), 0xCC);
}

void setThroughput(benchmark::State& state, std::uint32_t elements, std::size_t bytesPerIteration) {
    state.SetItemsProcessed(state.iterations() * elements);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytesPerIteration));
}

// A translation that stopped early would be timed as a fast one: the last
// entry must be there, for the last element.
bool lastEntryIsElement(const std::vector<std::uint8_t>& output, EntryForm form, std::uint32_t elements) {
    CHANGER_ELEMENT_STATUS last{};
    std::memcpy(&last, output.data() + std::size_t{elements - 1} * entrySize(form), sizeof last);
    return last.Element.ElementType != AllElements && last.Element.ElementAddress == elements - 1;
}

// The translation as a driver image has it: its own compiler's code, with the
// platform's calling convention.
using ImageTranslation = void(NTAPI*)(const UCHAR* Report, ULONG ReportSize, const CHANGER_MINIPORT_DATA* Data,
                                      ULONG NumberOfElements, BOOLEAN VolumeTagInfo, PVOID Output,
                                      ULONG OutputBufferLength);

// The x64 driver images of the build, each loaded once for the run.
struct LoadedImage {
    const char* flavour;
    std::unique_ptr<host::ClassDriver> driver;
    std::string path;
    ImageTranslation translation = nullptr;
};
std::vector<LoadedImage>& images() {
    static std::vector<LoadedImage> loaded;
    return loaded;
}

std::string imageCaseName(const char* flavour, const std::string& name) {
    return std::string("image/") + flavour + "/" + name;
}

// `translation` is null for the linked build's own routine.
void translate(benchmark::State& state, PageKind kind, EntryForm form, std::uint32_t elements,
               ImageTranslation translation) {
    const std::vector<std::uint8_t> report = buildReport(kind, elements);
    const CHANGER_MINIPORT_DATA data = miniportDataFor(kind, elements);
    std::vector<std::uint8_t> output = outputRoom(form, elements);

    host::Pool& pool = host::Pool::instance();
    const std::uint64_t allocationsBefore = pool.allocations();
    for (auto _ : state) {
        if (translation != nullptr) {
            translation(report.data(), static_cast<ULONG>(report.size()), &data, elements,
                        /* VolumeTagInfo */ TRUE, output.data(), static_cast<ULONG>(output.size()));
        } else {
            TranslateElementStatus(report.data(), static_cast<ULONG>(report.size()), &data, elements,
                                   /* VolumeTagInfo */ TRUE, output.data(), static_cast<ULONG>(output.size()));
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const std::uint64_t allocations = pool.allocations() - allocationsBefore;
    state.counters["pool_allocs"] = static_cast<double>(allocations);
    if (allocations != 0) {
        state.SkipWithError("the translation allocated from the pool");
    } else if (!lastEntryIsElement(output, form, elements)) {
        state.SkipWithError("the translation did not fill one entry per element");
    }
    setThroughput(state, elements, report.size() + output.size());
}

// What a translation cannot go below: every report byte read once and every
// output byte written once. Several ways of doing just that are timed, since
// which is fastest depends on the size and the machine; the floor of a run is
// the least of them (see floorSeconds). None of them decodes a field, looks
// up a source address or skips a blank label: that is the translation's own
// work, which the ratio to the floor shows.
enum class FloorVariant {
    CopyThenClear,      // memcpy of the report, then one memset of the room
    ReadThenClear,      // a loop reading the report, then one memset of the room
    ReadWithBlockClears,  // the same read, the room cleared 1 KiB at a time as it goes
    PerEntry,           // each entry: its descriptor's bytes copied in, the rest cleared
};
constexpr FloorVariant kFloorVariants[] = {FloorVariant::CopyThenClear, FloorVariant::ReadThenClear,
                                           FloorVariant::ReadWithBlockClears, FloorVariant::PerEntry};
constexpr std::size_t kFloorBlock = 1024;

const char* floorVariantName(FloorVariant variant) {
    switch (variant) {
        case FloorVariant::CopyThenClear: return "copy+clear";
        case FloorVariant::ReadThenClear: return "read+clear";
        case FloorVariant::ReadWithBlockClears: return "read+1KiB-clears";
        case FloorVariant::PerEntry: return "per-entry";
    }
    return "?";
}

std::string floorName(FloorVariant variant, PageKind kind, EntryForm form, std::uint32_t elements) {
    return caseName((std::string("floor/") + floorVariantName(variant)).c_str(), kind, form, elements);
}

// Reads bytes [from, to) of the report eight at a time; the sum keeps the
// loads from being dropped.
std::uint64_t readReport(const std::uint8_t* report, std::size_t from, std::size_t to) {
    std::uint64_t sum = 0;
    std::size_t at = from;
    for (; at + sizeof(std::uint64_t) <= to; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, report + at, sizeof word);
        sum += word;
    }
    for (; at < to; ++at) {
        sum += report[at];
    }
    return sum;
}

void readWithBlockClears(const std::vector<std::uint8_t>& report, std::vector<std::uint8_t>& output) {
    std::uint64_t sum = 0;
    std::size_t read = 0;
    for (std::size_t cleared = 0; cleared < output.size();) {
        const std::size_t block = std::min(kFloorBlock, output.size() - cleared);
        std::memset(output.data() + cleared, 0, block);
        cleared += block;
        // The report's share of the room cleared so far.
        const std::size_t readTo = report.size() * cleared / output.size();
        sum += readReport(report.data(), read, readTo);
        read = readTo;
    }
    benchmark::DoNotOptimize(sum);
}

void perEntry(const std::vector<std::uint8_t>& report, std::vector<std::uint8_t>& output, PageKind kind,
              EntryForm form, std::uint32_t elements) {
    const std::size_t length = descriptorLength(kind);
    const std::size_t entry = entrySize(form);
    const std::size_t copied = std::min(length, entry);
    const std::uint8_t* descriptor = report.data() + ESD_HEADER_LENGTH + ESP_HEADER_LENGTH;
    std::uint8_t* room = output.data();
    for (std::uint32_t index = 0; index < elements; ++index) {
        std::memcpy(room, descriptor, copied);
        std::memset(room + copied, 0, entry - copied);
        descriptor += length;
        room += entry;
    }
}

void floorCase(benchmark::State& state, FloorVariant variant, PageKind kind, EntryForm form, std::uint32_t elements) {
    const std::vector<std::uint8_t> report = buildReport(kind, elements);
    std::vector<std::uint8_t> reportCopy(variant == FloorVariant::CopyThenClear ? report.size() : 0);
    std::vector<std::uint8_t> output = outputRoom(form, elements);
    for (auto _ : state) {
        switch (variant) {
            case FloorVariant::CopyThenClear:
                std::memcpy(reportCopy.data(), report.data(), report.size());
                std::memset(output.data(), 0, output.size());
                break;
            case FloorVariant::ReadThenClear:
                benchmark::DoNotOptimize(readReport(report.data(), 0, report.size()));
                std::memset(output.data(), 0, output.size());
                break;
            case FloorVariant::ReadWithBlockClears:
                readWithBlockClears(report, output);
                break;
            case FloorVariant::PerEntry:
                perEntry(report, output, kind, form, elements);
                break;
        }
        benchmark::DoNotOptimize(reportCopy.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, elements, report.size() + output.size());
}

CHANGER_READ_ELEMENT_STATUS slotRequest(std::uint32_t elements) {
    CHANGER_READ_ELEMENT_STATUS request{};
    request.ElementList.Element.ElementType = ChangerSlot;
    request.ElementList.Element.ElementAddress = 0;
    request.ElementList.NumberOfElements = elements;
    request.VolumeTagInfo = TRUE;
    return request;
}

// Requests the status of every slot, again and again, checking each answer
// and what each request took from the pool.
void inventoryRequests(benchmark::State& state, base::ScsiDevice& device, std::uint32_t elements,
                       const std::string& imagePath = "") {
    auto driver = imagePath.empty() ? host::ClassDriver::loadLinked() : host::ClassDriver::loadImage(imagePath);
    if (!driver) {
        state.SkipWithError(("the class driver did not load the miniport: " + driver.error().message).c_str());
        return;
    }
    auto changer = (*driver)->startDevice(device);
    if (!NT_SUCCESS(changer->startStatus())) {
        state.SkipWithError("the miniport did not start the device");
        return;
    }
    const CHANGER_READ_ELEMENT_STATUS request = slotRequest(elements);
    const ULONG outputLength = elements * sizeof(CHANGER_ELEMENT_STATUS_EX);
    host::Pool& pool = host::Pool::instance();

    double allocationsPerRequest = 0;
    for (auto _ : state) {
        const std::uint64_t before = pool.allocations();
        const std::uint64_t outstanding = pool.outstanding();
        const host::ControlResult result = changer->deviceControl(IOCTL_CHANGER_GET_ELEMENT_STATUS, request, outputLength);
        allocationsPerRequest = static_cast<double>(pool.allocations() - before);
        if (result.status != STATUS_SUCCESS || result.information != outputLength) {
            state.SkipWithError("the inventory request failed");
            break;
        }
        if (allocationsPerRequest != kAllocationsPerInventory || pool.outstanding() != outstanding) {
            const std::string problem = "an inventory request took " + std::to_string(pool.allocations() - before) +
                                        " pool blocks and left " + std::to_string(pool.outstanding() - outstanding) +
                                        " of them unreleased; two data buffers and two request blocks, all "
                                        "released, are expected";
            state.SkipWithError(problem.c_str());
            break;
        }
    }
    state.counters["pool_allocs"] = allocationsPerRequest;
    setThroughput(state, elements, std::size_t{elements} * sizeof(CHANGER_ELEMENT_STATUS_EX));
}

void inventoryReplay(benchmark::State& state, std::uint32_t elements, std::string imagePath) {
    ReplayDevice device(buildReport(PageKind::Slots, elements), static_cast<std::uint16_t>(elements));
    inventoryRequests(state, device, elements, imagePath);
}

// A library of `slots` slots above the default picker, ports and drives,
// every slot holding a labelled cartridge.
sim::Shape simShape(std::uint32_t slots) {
    sim::Shape shape = sim::defaultShape();
    shape.layout.slot = sim::Range{0x1000, static_cast<std::uint16_t>(slots)};
    shape.fill = slots;
    shape.labelPattern = "TP%06dL8";
    return shape;
}

void inventorySim(benchmark::State& state, std::uint32_t elements) {
    auto library = sim::Library::inMemory(simShape(elements));
    if (!library) {
        state.SkipWithError(("the simulated library was not made: " + library.error().message).c_str());
        return;
    }
    inventoryRequests(state, **library, elements);
}

void registerBenchmarks() {
    for (PageKind kind : {PageKind::Slots, PageKind::Drives}) {
        for (EntryForm form : {EntryForm::Extended, EntryForm::Plain}) {
            for (std::uint32_t elements : kTranslationSizes) {
                registerLeast(benchmark::RegisterBenchmark(caseName("translate", kind, form, elements).c_str(),
                                                           translate, kind, form, elements, nullptr))
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
                for (const LoadedImage& image : images()) {
                    const std::string name = imageCaseName(image.flavour, caseName("translate", kind, form, elements));
                    registerLeast(benchmark::RegisterBenchmark(name.c_str(), translate, kind, form, elements,
                                                               image.translation))
                        ->Unit(benchmark::kMicrosecond)
                        ->UseRealTime();
                }
                for (FloorVariant variant : kFloorVariants) {
                    registerLeast(benchmark::RegisterBenchmark(floorName(variant, kind, form, elements).c_str(),
                                                               floorCase, variant, kind, form, elements))
                        ->Unit(benchmark::kMicrosecond)
                        ->UseRealTime();
                }
            }
        }
    }
    for (std::uint32_t elements : kReplaySizes) {
        benchmark::RegisterBenchmark(inventoryName("replay", elements).c_str(), inventoryReplay, elements,
                                     std::string())
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (const LoadedImage& image : images()) {
            benchmark::RegisterBenchmark(imageCaseName(image.flavour, inventoryName("replay", elements)).c_str(),
                                         inventoryReplay, elements, image.path)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    for (std::uint32_t elements : kSimSizes) {
        benchmark::RegisterBenchmark(inventoryName("sim", elements).c_str(), inventorySim, elements)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

// ---------------------------------------------------------------------------
// Summary
// ---------------------------------------------------------------------------

constexpr double kFloorTarget = 2.5;     // translation / floor, at every size
constexpr double kFlatnessTarget = 1.2;  // largest / smallest cost per element

double nanoseconds(double seconds, std::uint32_t elements) { return seconds * 1e9 / elements; }

// The floor of this run for one case: the least of the variants, each taken
// at the least of its repetitions.
struct Floor {
    double seconds;
    FloorVariant variant;
};

std::optional<Floor> floorSeconds(const CollectingReporter& runs, PageKind kind, EntryForm form,
                                  std::uint32_t elements) {
    std::optional<Floor> floor;
    for (FloorVariant variant : kFloorVariants) {
        const auto seconds = runs.secondsPerIteration(floorName(variant, kind, form, elements),
                                                      CollectingReporter::Statistic::Least);
        if (seconds && (!floor || *seconds < floor->seconds)) {
            floor = Floor{*seconds, variant};
        }
    }
    return floor;
}

void printTranslationSummary(const CollectingReporter& runs) {
    if (!runs.secondsPerIteration(caseName("translate", PageKind::Slots, EntryForm::Extended, 65535)) &&
        !floorSeconds(runs, PageKind::Slots, EntryForm::Extended, 65535)) {
        return;  // filtered out
    }
    // The targets are judged on the least of the repetitions (see
    // CollectingReporter::Statistic); the median is shown beside it.
    using Statistic = CollectingReporter::Statistic;
    std::printf("\nTranslation against the one-pass floor (ns per element, least of the repetitions)\n");
    std::printf("floor: every report byte read once and every output byte written once, the fastest of\n"
                "memcpy + memset, read loop + memset, read loop + 1 KiB memsets, per-entry copy and clear\n");
    std::printf("%-7s %-6s %9s %11s %9s %9s %-17s %7s %9s\n", "page", "form", "elements", "translate", "median",
                "floor", "fastest floor", "ratio", "vs 1,000");
    for (PageKind kind : {PageKind::Slots, PageKind::Drives}) {
        for (EntryForm form : {EntryForm::Extended, EntryForm::Plain}) {
            std::optional<double> smallest;
            double lowest = 0, highest = 0;
            for (std::uint32_t elements : kTranslationSizes) {
                const std::string translateName = caseName("translate", kind, form, elements);
                const auto translation = runs.secondsPerIteration(translateName, Statistic::Least);
                const auto median = runs.secondsPerIteration(translateName, Statistic::Median);
                const auto floor = floorSeconds(runs, kind, form, elements);
                if (!translation || !median || !floor) {
                    continue;
                }
                const double perElement = nanoseconds(*translation, elements);
                if (!smallest) {
                    smallest = perElement;
                    lowest = highest = perElement;
                }
                lowest = std::min(lowest, perElement);
                highest = std::max(highest, perElement);
                const double ratio = *translation / floor->seconds;
                const char* verdict = ratio > kFloorTarget ? "  (above 2.5x)"
                                      : ratio < 1          ? "  (below 1: the floor leaves out work it must do)"
                                                           : "";
                std::printf("%-7s %-6s %9u %11.2f %9.2f %9.2f %-17s %6.2fx %8.2fx%s\n", kindName(kind),
                            formName(form), elements, perElement, nanoseconds(*median, elements),
                            nanoseconds(floor->seconds, elements), floorVariantName(floor->variant), ratio,
                            perElement / *smallest, verdict);
            }
            if (smallest) {
                const double spread = highest / lowest;
                std::printf("%-7s %-6s cost per element, largest/smallest: %.2f (%s)\n", kindName(kind),
                            formName(form), spread, spread <= kFlatnessTarget ? "flat within 20%" : "NOT flat");
            }
        }
    }
}

// The translation's cost per element at this size, or at the nearest size
// measured (it is flat, see above); nearest is set when the size differs.
std::optional<double> translationPerElement(const CollectingReporter& runs, std::uint32_t elements, bool& nearest) {
    std::optional<double> best;
    std::uint32_t bestDistance = UINT32_MAX;
    for (std::uint32_t size : kTranslationSizes) {
        const auto seconds = runs.secondsPerIteration(caseName("translate", PageKind::Slots, EntryForm::Extended, size));
        const std::uint32_t distance = size > elements ? size - elements : elements - size;
        if (seconds && distance < bestDistance) {
            best = nanoseconds(*seconds, size);
            bestDistance = distance;
        }
    }
    nearest = bestDistance != 0;
    return best;
}

// Per element: the request as a whole; the translation in it; what the host
// and the two READ ELEMENT STATUS passes add (replay minus translation); and
// what the simulated library's device model adds (sim minus replay).
void printInventorySummary(const CollectingReporter& runs) {
    if (!runs.secondsPerIteration(inventoryName("replay", kReplaySizes[0])) &&
        !runs.secondsPerIteration(inventoryName("sim", kSimSizes[0]))) {
        return;  // filtered out
    }
    std::printf("\nChangerGetElementStatus end to end, storage elements with labels, extended entries (median)\n");
    std::printf("%-7s %9s %11s %10s %10s %13s %10s %12s\n", "device", "elements", "ms/request", "ns/elem",
                "translate", "host+passes", "model", "pool allocs");
    const auto row = [&](const char* device, std::uint32_t elements) {
        const std::string name = inventoryName(device, elements);
        const auto seconds = runs.secondsPerIteration(name);
        if (!seconds) {
            return;
        }
        const double perElement = nanoseconds(*seconds, elements);
        bool nearest = false;
        const auto translation = translationPerElement(runs, elements, nearest);
        const auto replay = runs.secondsPerIteration(inventoryName("replay", elements));
        const bool isSim = std::strcmp(device, "sim") == 0;
        char translated[32] = "-", hostCost[32] = "-", model[32] = "-";
        if (translation) {
            std::snprintf(translated, sizeof translated, "%s%.2f", nearest ? "~" : "", *translation);
            const double replayPerElement = isSim ? (replay ? nanoseconds(*replay, elements) : -1) : perElement;
            if (replayPerElement >= 0) {
                std::snprintf(hostCost, sizeof hostCost, "%.2f", replayPerElement - *translation);
            }
        }
        if (isSim && replay) {
            std::snprintf(model, sizeof model, "%.2f", perElement - nanoseconds(*replay, elements));
        }
        std::printf("%-7s %9u %11.3f %10.2f %10s %13s %10s %12.0f\n", device, elements, *seconds * 1e3, perElement,
                    translated, hostCost, model, runs.counter(name, "pool_allocs").value_or(0));
    };
    for (std::uint32_t elements : kReplaySizes) {
        row("replay", elements);
    }
    for (std::uint32_t elements : kSimSizes) {
        row("sim", elements);
    }
}

// The linked build beside each image, the same cases in the same run: the
// translation alone (least of the repetitions, as its targets are judged),
// and the inventory request end to end (median, as its table above).
constexpr double kImageTarget = 1.2;

void printImageSummary(const CollectingReporter& runs) {
    if (images().empty()) {
        return;
    }
    using Statistic = CollectingReporter::Statistic;
    std::printf("\nThrough the x64 driver images beside the linked build (ns per element; translation: least of\n"
                "the repetitions, inventory: median)\n");
    std::printf("%-30s", "case");
    std::printf(" %9s", "linked");
    for (const LoadedImage& image : images()) {
        std::printf(" %10s %7s", image.flavour, "ratio");
    }
    std::printf("\n");
    auto row = [&](const std::string& name, std::uint32_t elements, Statistic statistic) {
        const auto linked = runs.secondsPerIteration(name, statistic);
        if (!linked) {
            return;
        }
        std::printf("%-30s %9.2f", name.c_str(), nanoseconds(*linked, elements));
        for (const LoadedImage& image : images()) {
            const auto seconds = runs.secondsPerIteration(imageCaseName(image.flavour, name), statistic);
            if (seconds) {
                const double ratio = *seconds / *linked;
                std::printf(" %10.2f %6.2fx%s", nanoseconds(*seconds, elements), ratio,
                            ratio > kImageTarget ? "!" : "");
            } else {
                std::printf(" %10s %7s", "-", "-");
            }
        }
        std::printf("\n");
    };
    for (PageKind kind : {PageKind::Slots, PageKind::Drives}) {
        for (EntryForm form : {EntryForm::Extended, EntryForm::Plain}) {
            for (std::uint32_t elements : kTranslationSizes) {
                row(caseName("translate", kind, form, elements), elements, Statistic::Least);
            }
        }
    }
    for (std::uint32_t elements : kReplaySizes) {
        row(inventoryName("replay", elements), elements, Statistic::Median);
    }
    std::printf("ratio: image / linked; ! marks one above %.1fx\n", kImageTarget);
}

// The x64 images named in $CHGR_BENCH_IMAGES (flavour=path, separated by
// spaces), each loaded with its translation routine found by name in the
// linker's map beside it. An image that does not load fails the run.
bool loadImages() {
    const char* list = std::getenv("CHGR_BENCH_IMAGES");
    if (list == nullptr) {
        return true;
    }
    static std::vector<std::string> flavours;
    std::string text(list);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        if (item.empty()) {
            continue;
        }
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "inventory_bench: an entry of CHGR_BENCH_IMAGES is not FLAVOUR=PATH; fix the list\n");
            return false;
        }
        flavours.push_back(item.substr(0, equals));
        const std::string path = item.substr(equals + 1);
        auto driver = host::ClassDriver::loadImage(path);
        if (!driver) {
            std::fprintf(stderr, "inventory_bench: %s\n", driver.error().message.c_str());
            return false;
        }
        const auto translation =
            reinterpret_cast<ImageTranslation>(driver.value()->image()->routine("TranslateElementStatus"));
        if (translation == nullptr) {
            std::fprintf(stderr, "inventory_bench: no TranslateElementStatus in the linker's map beside %s\n",
                         path.c_str());
            return false;
        }
        images().push_back(LoadedImage{nullptr, std::move(driver).value(), path, translation});
    }
    for (std::size_t i = 0; i < images().size(); ++i) {
        images()[i].flavour = flavours[i].c_str();
    }
    return true;
}

}  // namespace
}  // namespace bench

namespace {
constexpr int kLargestHeapBlock = 32 << 20;  // glibc's upper limit for the mmap threshold
}

int main(int argc, char** argv) {
    // The host hands out buffers of several MiB per request. Left to itself
    // the allocator maps and unmaps them or keeps them, depending on what the
    // benchmarks before did, and the figures with it; pinned, freed memory is
    // reused, as in a long-running host. scripts/bench times the tool as a
    // fresh process, page faults included.
    mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
    mallopt(M_TRIM_THRESHOLD, kLargestHeapBlock);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    if (!bench::loadImages()) {
        return 1;
    }
    bench::registerBenchmarks();
    bench::CollectingReporter runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    benchmark::Shutdown();

    bench::printTranslationSummary(runs);
    bench::printInventorySummary(runs);
    bench::printImageSummary(runs);
    if (!runs.errors().empty()) {
        std::fprintf(stderr, "\ninventory_bench: %zu benchmark(s) failed:\n", runs.errors().size());
        for (const std::string& error : runs.errors()) {
            std::fprintf(stderr, "  %s\n", error.c_str());
        }
        return 1;
    }
    return 0;
}
