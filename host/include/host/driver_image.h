// A kernel-mode driver image for x64 (PE32+, native subsystem) mapped into
// this process as the platform's loader maps one: headers checked, sections
// at their relative addresses with the protections their characteristics
// name, base relocations applied, imports bound to the host's class services
// and kernel routines by module and name. After DriverEntry the sections the
// platform frees (INIT, and whatever is marked discardable) become
// inaccessible, and a later touch of them is reported as what it is.
#pragma once

#include <mcd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace host {

// One routine or kernel service an image may import, and where it is bound.
struct HostImport {
    std::string_view module;
    std::string_view name;
    const void* address;
};

// Every import an image may name: the changer class services and the
// kernel's RtlCompareMemory and memory routines, each with the platform's
// calling convention.
std::span<const HostImport> hostImports();

class DriverImage {
public:
    // Reads the file and maps it; the error says in one line what is wrong.
    // The linker's map beside it (chgrmc.map), when there is one, names the
    // routines for the fault report and for routine().
    static base::Result<std::unique_ptr<DriverImage>> load(const std::string& path);
    // Maps an image already in memory; `shownName` is how messages name it.
    static base::Result<std::unique_ptr<DriverImage>> map(std::span<const std::uint8_t> file, const std::string& shownName);

    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    DRIVER_INITIALIZE entryPoint() const;

    // What the platform does once DriverEntry has returned: the INIT section
    // and every discardable one become inaccessible.
    void discardInitialization();

    // Whether `address` is code of the image that stays mapped after load.
    bool isResidentCode(const void* address) const;

    // "ChangerGetParameters+0x1c (PAGE, RVA 0x2a1c)", or without a name when
    // the image carries no symbol for it.
    std::string describe(std::uintptr_t address) const;

    // Names for the image's routines from a linker map (lld-link's /lldmap
    // or GNU ld's -Map); a map that is missing adds nothing.
    void readLinkerMap(const std::filesystem::path& mapPath);
    // A routine of the image's resident code by its name (without
    // parameters), for benchmarks that time one routine alone; null when no
    // symbol names it.
    const void* routine(std::string_view name) const;

    std::uintptr_t base() const { return base_; }
    std::size_t size() const { return size_; }
    const std::string& shownName() const { return shownName_; }

    struct Section {
        std::string name;
        std::uint32_t rva = 0;
        std::uint32_t span = 0;  // bytes mapped, to the next section alignment
        std::uint32_t characteristics = 0;
        bool discarded = false;
    };
    struct Symbol {
        std::uint32_t rva = 0;
        std::string name;
    };
    const std::vector<Section>& sections() const { return sections_; }

    // Used by the fault report: the section holding an RVA, or null.
    const Section* sectionAt(std::uint32_t rva) const;
    // Writes describe()'s text without allocating, for the fault report.
    std::size_t describeInto(std::uintptr_t address, char* out, std::size_t room) const;

private:
    DriverImage() = default;
    std::uintptr_t base_ = 0;
    std::size_t size_ = 0;
    std::uint32_t entryRva_ = 0;
    std::uint64_t preferredBase_ = 0;
    std::string shownName_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;  // ordered by RVA
    int registrySlot_ = -1;
    friend class ImageMapper;
};

}  // namespace host
