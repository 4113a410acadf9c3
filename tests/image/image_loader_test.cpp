// The driver image loader against the x64 image that $CHGR_MINIPORT_IMAGE
// names: the image as built loads with the protections its sections ask
// for; each fault of the format, planted in a copy, is refused with one line
// naming it; and a touch of INIT after load is reported as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/class_driver.h"
#include "host/driver_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Where the PE/COFF format keeps what the cases alter.
constexpr std::size_t kPeHeaderPointer = 0x3C;
// The kCoff offsets and kOptionalHeader count from the PE signature, whose four bytes are the
// leading 4; the kOpt offsets count from the start of the optional header, and the kSec offsets
// from the start of one section header. The 16-bit section count follows the machine directly, so
// the code below reaches it as kCoffMachine + 2.
constexpr std::size_t kCoffMachine = 4;
constexpr std::size_t kCoffCharacteristics = 4 + 18;
constexpr std::size_t kCoffOptionalSize = 4 + 16;
constexpr std::size_t kOptionalHeader = 4 + 20;
constexpr std::size_t kOptEntry = 16;
constexpr std::size_t kOptSectionAlignment = 32;
constexpr std::size_t kOptFileAlignment = 36;
constexpr std::size_t kOptSizeOfImage = 56;
constexpr std::size_t kOptSizeOfHeaders = 60;
constexpr std::size_t kOptSubsystem = 68;
constexpr std::size_t kOptCheckSum = 64;
constexpr std::size_t kOptDirectoryCount = 108;
// 108 and 112 hold for PE32+ alone; a PE32 optional header has its directories sixteen bytes
// earlier. The cases may use them because the image under test is an x64 one.
constexpr std::size_t kOptDirectories = 112;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSecVirtualAddress = 12;
constexpr std::size_t kSecRawSize = 16;
constexpr std::size_t kSecRawPointer = 20;
constexpr std::size_t kSecCharacteristics = 36;
constexpr std::uint32_t kDirImport = 1;
constexpr std::uint32_t kDirBaseReloc = 5;
constexpr std::uint32_t kDirTls = 9;
constexpr std::uint32_t kDirDelayImport = 13;

// Copies the bytes because `at` need not be aligned. The value comes out in the host's byte order,
// which matches the little-endian fields of the format on an x64 host. Nothing checks the bounds:
// the caller must keep at + 4 within the buffer.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t get16(const Bytes& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
// Writes over bytes that are already there and cannot grow the copy, so the same bounds rule
// applies as for reading.
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

std::size_t peHeader(const Bytes& b) { return get32(b, kPeHeaderPointer); }
std::size_t optionalHeader(const Bytes& b) { return peHeader(b) + kOptionalHeader; }
// The table begins where the optional header ends, and that header's size is read from the file
// rather than assumed. With a size of 240, section 1 starts 24 + 240 + 40 = 304 bytes after the PE
// signature.
std::size_t sectionHeader(const Bytes& b, std::size_t index) {
    return optionalHeader(b) + get16(b, peHeader(b) + kCoffOptionalSize) + index * kSectionHeaderSize;
}
// An entry is eight bytes, the RVA first and the size after it, so callers add 4 to reach the
// size.
std::size_t directory(const Bytes& b, std::uint32_t index) { return optionalHeader(b) + kOptDirectories + index * 8; }

// The file offset of an RVA, through the section holding it.
std::size_t fileOffset(const Bytes& b, std::uint32_t rva) {
    for (std::size_t i = 0; i < get16(b, peHeader(b) + kCoffMachine + 2); ++i) {
        const std::size_t s = sectionHeader(b, i);
        const std::uint32_t va = get32(b, s + kSecVirtualAddress);
        // Testing rva >= va first keeps the unsigned subtraction from wrapping. The raw size
        // bounds the match because only those bytes exist in the file. A section at RVA 0x2000
        // with its data at 0x600 turns RVA 0x2010 into offset 0x610.
        if (rva >= va && rva - va < get32(b, s + kSecRawSize)) {
            return get32(b, s + kSecRawPointer) + (rva - va);
        }
    }
    // No section's file data holds the RVA. 0 is the offset of the MZ header, so it cannot be
    // mistaken for section data, but it means nothing as a place to write.
    return 0;
}

// The section whose characteristics include `flag`, by index.
std::size_t sectionWith(const Bytes& b, std::uint32_t flag) {
    // The loop has no bound of its own and ends at the first match, so the caller must know that
    // some section carries the flag.
    for (std::size_t i = 0;; ++i) {
        if ((get32(b, sectionHeader(b, i) + kSecCharacteristics) & flag) != 0) {
            return i;
        }
    }
}

void rename(Bytes& b, std::string_view from, std::string_view to) {
    // The terminating NUL is part of the search, so a longer string that merely starts with `from`
    // does not match.
    const std::string needle = std::string(from) + '\0';
    auto at = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    ASSERT_NE(at, b.end()) << from;
    // Only the characters of `to` are written and the old NUL stays where it is, so both names
    // must have the same length. The first occurrence alone is changed.
    std::copy(to.begin(), to.end(), at);
}

const char* imagePath() { return std::getenv(host::kMiniportImageVariable); }

// A file that cannot be opened gives an empty buffer instead of an error; the size check in SetUp
// turns that into a failure.
Bytes readImage() {
    std::ifstream in(imagePath(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class ImageLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, so the bodies may use imagePath()
        // without a null check.
        if (imagePath() == nullptr) {
            GTEST_SKIP() << "no driver image named ($CHGR_MINIPORT_IMAGE)";
        }
        // Read anew for each test, so a fault planted by one cannot reach the next.
        image = readImage();
        // The offset helpers read without bounds checks; this stops an empty or tiny file before
        // they run.
        ASSERT_GT(image.size(), 1024u);
    }
    Bytes image;
};

struct PlantedFault {
    const char* name;
    // Gets the intact image and alters it in place. Several plants find their target through the
    // headers, so they rely on everything else still being well formed.
    std::function<void(Bytes&)> plant;
    const char* refusal;  // a piece of the one-line message
};

// Apart from the two checksum cases, no plant touches the checksum field, so an altered copy
// generally has a stale checksum as well. A case passes only if the message names the planted
// fault and not that side effect.
const PlantedFault kFaults[] = {
    {"NoMzHeader", [](Bytes& b) { b[0] = 'X'; }, "no MZ header"},
    {"Truncated", [](Bytes& b) { b.resize(48); }, "48 bytes, too short for its headers"},
    {"NoPeSignature", [](Bytes& b) { b[peHeader(b)] = 'X'; }, "no PE signature"},
    {"PeHeaderPastTheEnd", [](Bytes& b) { put32(b, kPeHeaderPointer, 0x7FFFFFF0); }, "no PE signature"},
    {"Arm64", [](Bytes& b) { put16(b, peHeader(b) + kCoffMachine, 0xAA64); }, "is for ARM64"},
    {"I386", [](Bytes& b) { put16(b, peHeader(b) + kCoffMachine, 0x014C); }, "machine 0x14c, not x64"},
    {"NotExecutable",
     [](Bytes& b) { put16(b, peHeader(b) + kCoffCharacteristics, get16(b, peHeader(b) + kCoffCharacteristics) & ~2); },
     "not marked executable"},
    {"RelocationsStripped",
     [](Bytes& b) { put16(b, peHeader(b) + kCoffCharacteristics, get16(b, peHeader(b) + kCoffCharacteristics) | 1); },
     "base relocations stripped"},
    {"Pe32", [](Bytes& b) { put16(b, optionalHeader(b), 0x010B); }, "not PE32+"},
    {"WindowsGuiSubsystem", [](Bytes& b) { put16(b, optionalHeader(b) + kOptSubsystem, 2); }, "not native (1)"},
    {"SectionAlignmentBelowAPage", [](Bytes& b) { put32(b, optionalHeader(b) + kOptSectionAlignment, 0x200); },
     "section alignment 0x200"},
    {"FileAlignmentBelowASector", [](Bytes& b) { put32(b, optionalHeader(b) + kOptFileAlignment, 0x100); },
     "file alignment 0x100"},
    {"ImageSizeOffTheAlignment",
     [](Bytes& b) { put32(b, optionalHeader(b) + kOptSizeOfImage, get32(b, optionalHeader(b) + kOptSizeOfImage) + 1); },
     "has image size"},
    {"HeadersPastTheFile",
     [](Bytes& b) { put32(b, optionalHeader(b) + kOptSizeOfHeaders, static_cast<std::uint32_t>(b.size()) + 0x1000); },
     "beyond the file or the image"},
    {"SeventeenDirectories", [](Bytes& b) { put32(b, optionalHeader(b) + kOptDirectoryCount, 17); },
     "lists 17 data directories"},
    {"SectionTablePastTheHeaders", [](Bytes& b) { put16(b, peHeader(b) + kCoffMachine + 2, 96); },
     "section table that its headers do not hold"},
    {"EntryPointInData", [](Bytes& b) { put32(b, optionalHeader(b) + kOptEntry, 0x10); }, "entry point at RVA 0x10"},
    {"SectionDataPastTheFile",
     [](Bytes& b) { put32(b, sectionHeader(b, 0) + kSecRawPointer, static_cast<std::uint32_t>(b.size())); },
     "reach past the file's end"},
    {"SectionPastTheImage", [](Bytes& b) { put32(b, sectionHeader(b, 0) + kSecVirtualAddress, 0x7FFF0000); },
     "reaching past the image size"},
    {"SectionsOverlap",
     [](Bytes& b) {
         // Section 1 gets the address of section 0, so both claim the same first byte of the
         // image.
         put32(b, sectionHeader(b, 1) + kSecVirtualAddress, get32(b, sectionHeader(b, 0) + kSecVirtualAddress));
     },
     "overlapping"},
    {"CodeWritable",
     [](Bytes& b) {
         // The code section is looked up by its execute flag instead of by index or name, so the
         // case does not depend on the order in which the linker laid out the sections.
         const std::size_t s = sectionHeader(b, sectionWith(b, 0x20000000));
         put32(b, s + kSecCharacteristics, get32(b, s + kSecCharacteristics) | 0x80000000);
     },
     "both writable and executable"},
    {"ImportDirectoryOutsideTheSections", [](Bytes& b) { put32(b, directory(b, kDirImport), 0x00FFF000); },
     "import directory (RVA 0xfff000"},
    {"ThreadLocalStorage",
     [](Bytes& b) {
         // The borrowed import RVA lies inside a section, and the size written next is not zero.
         // The directory therefore looks present and well placed, which leaves the feature itself
         // as the reason to refuse. The delay-load case below works the same way.
         put32(b, directory(b, kDirTls), get32(b, directory(b, kDirImport)));
         put32(b, directory(b, kDirTls) + 4, 40);
     },
     "thread-local storage"},
    {"DelayLoadImports",
     [](Bytes& b) {
         put32(b, directory(b, kDirDelayImport), get32(b, directory(b, kDirImport)));
         put32(b, directory(b, kDirDelayImport) + 4, 32);
     },
     "delay-load imports"},
    {"RelocationBlockPastItsDirectory",
     [](Bytes& b) { put32(b, fileOffset(b, get32(b, directory(b, kDirBaseReloc))) + 4, 0x10000); },
     "base relocation block of 0x10000 bytes"},
    {"RelocationInTheHeaders",
     [](Bytes& b) {
         const std::size_t block = fileOffset(b, get32(b, directory(b, kDirBaseReloc)));
         // A relocation block starts with its page RVA and its size, four bytes each, and 16-bit
         // entries follow at +8. Page 0 with an entry of type 10 and offset 0 (10 << 12 = 0xA000)
         // asks for a fixup at RVA 0 + 0, in the headers.
         put32(b, block, 0);
         put16(b, block + 8, 10 << 12);
     },
     "base relocation at RVA 0x0, outside every section"},
    {"ModuleNameOutsideTheImage",
     [](Bytes& b) { put32(b, fileOffset(b, get32(b, directory(b, kDirImport))) + 12, 0x7FFFFFF0); },
     "module name at RVA 0x7ffffff0 is not in the image"},
    {"UnknownClassService", [](Bytes& b) { rename(b, "ChangerClassFreePool", "ChangerClassFreePoo1"); },
     "imports MCD.SYS!ChangerClassFreePoo1, which the host does not provide"},
    {"UnknownModule", [](Bytes& b) { rename(b, "MCD.SYS", "MCX.SYS"); }, "imports MCX.SYS!"},
    {"NoBaseRelocations", [](Bytes& b) { put32(b, directory(b, kDirBaseReloc) + 4, 0); }, "has no base relocations"},
    {"ChecksumAltered",
     [](Bytes& b) { put32(b, optionalHeader(b) + kOptCheckSum, get32(b, optionalHeader(b) + kOptCheckSum) ^ 1); },
     "the file was altered after its link"},
    {"ChecksumZero", [](Bytes& b) { put32(b, optionalHeader(b) + kOptCheckSum, 0); }, "has checksum 0x0 where"},
    {"ImportByOrdinal",
     [](Bytes& b) {
         const std::size_t descriptor = fileOffset(b, get32(b, directory(b, kDirImport)));
         // A descriptor has the lookup table's RVA at +0 and the address table's at +16. An image
         // may leave the first one zero, and then the address table in the file holds the same
         // entries.
         const std::uint32_t lookup = get32(b, descriptor) != 0 ? get32(b, descriptor) : get32(b, descriptor + 16);
         // Entries are 64 bits wide and the top bit marks an import by ordinal. In little-endian
         // order that bit is 0x80 of byte 7.
         b[fileOffset(b, lookup) + 7] |= 0x80;
     },
     "ordinal"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const PlantedFault& fault, std::ostream* out) { *out << fault.name; }

class PlantedFaultTest : public ImageLoaderTest, public ::testing::WithParamInterface<PlantedFault> {};

TEST_P(PlantedFaultTest, IsRefusedInOneLineNamingIt) {
    // SetUp of the base fixture has already read the image, so the plant works on this case's own
    // copy.
    GetParam().plant(image);
    auto mapped = host::DriverImage::map(image, "'altered.sys'");
    ASSERT_FALSE(mapped.ok());
    const std::string& message = mapped.error().message;
    EXPECT_NE(message.find(GetParam().refusal), std::string::npos) << message;
    // rfind with position 0 can match at the very start only, which makes this a test of the
    // message's prefix.
    EXPECT_EQ(message.rfind("the driver image 'altered.sys' ", 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// The generator's result becomes part of the test name, so names in kFaults must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Format, PlantedFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageLoaderTest, ARelocationOfAnotherTypeIsRefused) {
    const std::uint32_t relocations = get32(image, directory(image, kDirBaseReloc));
    // Ten bytes are the least that can hold a fixup: the eight-byte block header and one two-byte
    // entry.
    if (get32(image, directory(image, kDirBaseReloc) + 4) < 10) {
        GTEST_SKIP() << "this image has no base relocations";
    }
    const std::size_t firstEntry = fileOffset(image, relocations) + 8;
    // The top four bits of an entry are its type and the low twelve its offset in the page.
    // Keeping the offset changes the type alone: 0xA018 becomes 0x3018.
    put16(image, firstEntry, static_cast<std::uint16_t>((3 << 12) | (get16(image, firstEntry) & 0x0FFF)));
    auto mapped = host::DriverImage::map(image, "'altered.sys'");
    ASSERT_FALSE(mapped.ok());
    EXPECT_NE(mapped.error().message.find("base relocation of type 3"), std::string::npos) << mapped.error().message;
}

TEST_F(ImageLoaderTest, AnAddressTableEntryThatNoDescriptorBindsIsRefused) {
    // The first module's descriptor pointed at its lookup table for both:
    // its entries in the address table the code calls through stay unbound.
    const std::size_t descriptor = fileOffset(image, get32(image, directory(image, kDirImport)));
    // The test needs a lookup table apart from the address table to redirect to, and a directory
    // (index 12) that still says where the address table lies.
    if (get32(image, descriptor) == 0 || get32(image, directory(image, 12) + 4) == 0) {
        GTEST_SKIP() << "this image has no separate lookup table or no address table directory";
    }
    put32(image, descriptor + 16, get32(image, descriptor));
    auto mapped = host::DriverImage::map(image, "'altered.sys'");
    ASSERT_FALSE(mapped.ok());
    EXPECT_NE(mapped.error().message.find("that no import descriptor binds"), std::string::npos)
        << mapped.error().message;
}

// The protections of the mapping, from the kernel's own account.
std::string protectionAt(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::string permissions;
        std::istringstream fields(line);
        // A line begins like "7f12a000-7f12b000 r-xp". Reading in hex stops at the dash, which
        // `dash` takes, and the permissions follow as one word.
        fields >> std::hex >> begin >> dash >> end >> permissions;
        // The kernel gives the end as the first address past the mapping, hence the strict
        // comparison.
        if (address >= begin && address < end) {
            // The fourth letter tells private from shared mappings and says nothing about access,
            // so it is cut off.
            return permissions.substr(0, 3);
        }
    }
    // This equals none of the protections the tests expect, so a missing mapping shows up as a
    // failed comparison.
    return "unmapped";
}

TEST_F(ImageLoaderTest, EachSectionGetsTheProtectionItsCharacteristicsName) {
    auto mapped = host::DriverImage::map(image, "'chgrmc.sys'");
    ASSERT_TRUE(mapped.ok()) << mapped.error().message;
    host::DriverImage& loaded = *mapped.value();
    EXPECT_EQ(protectionAt(loaded.base()), "r--") << "headers";
    for (const auto& section : loaded.sections()) {
        const bool execute = (section.characteristics & 0x20000000) != 0;
        const bool write = (section.characteristics & 0x80000000) != 0;
        // Execute is tested first, but no section should carry both flags: the loader refuses such
        // an image, as the CodeWritable case shows.
        const std::string expected = execute ? "r-x" : write ? "rw-" : "r--";
        EXPECT_EQ(protectionAt(loaded.base() + section.rva), expected) << section.name;
    }
    // Comes after the loop above because it takes away the INIT section's access, which that loop
    // still expects to find as the characteristics ask.
    loaded.discardInitialization();
    bool sawInit = false;
    for (const auto& section : loaded.sections()) {
        // Without sawInit an image that has no INIT section would pass with nothing checked.
        if (section.name == "INIT") {
            sawInit = true;
            EXPECT_TRUE(section.discarded);
            EXPECT_EQ(protectionAt(loaded.base() + section.rva), "---");
        }
    }
    EXPECT_TRUE(sawInit) << "the image has no INIT section";
    EXPECT_FALSE(loaded.isResidentCode(reinterpret_cast<const void*>(loaded.entryPoint())))
        << "DriverEntry stays callable after load";
}

TEST_F(ImageLoaderTest, TheImageIsMovedFromItsPreferredBase) {
    auto mapped = host::DriverImage::map(image, "'chgrmc.sys'");
    ASSERT_TRUE(mapped.ok()) << mapped.error().message;
    std::uint64_t preferred = 0;
    // The preferred base is the eight-byte field at +24 of a PE32+ optional header.
    std::memcpy(&preferred, image.data() + optionalHeader(image) + 24, 8);
    // A base other than the preferred one means that absolute addresses in the image are right
    // only once its relocations are applied, so the other tests exercise them too.
    EXPECT_NE(mapped.value()->base(), preferred);
}

// The slots in platform order, each the routine that the linker's map
// names for it, in code that stays after load.
TEST_F(ImageLoaderTest, EveryEntryTableSlotIsItsRoutineInCodeThatStaysAfterLoad) {
    auto driver = host::ClassDriver::loadImage(imagePath());
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    const host::DriverImage* loaded = driver.value()->image();
    ASSERT_NE(loaded, nullptr);
    const MCD_INIT_DATA& table = driver.value()->table();
    // Generic because the slots have different function types; the addresses can then be compared
    // as plain integers.
    auto at = [](auto routine) { return reinterpret_cast<std::uintptr_t>(routine); };
    const std::pair<const char*, std::uintptr_t> slots[] = {
        {"ChangerAdditionalExtensionSize", at(table.ChangerAdditionalExtensionSize)},
        {"ChangerInitialize", at(table.ChangerInitialize)},
        {"ChangerError", at(table.ChangerError)},
        {"ChangerPerformDiagnostics", at(table.ChangerPerformDiagnostics)},
        {"ChangerGetParameters", at(table.ChangerGetParameters)},
        {"ChangerGetStatus", at(table.ChangerGetStatus)},
        {"ChangerGetProductData", at(table.ChangerGetProductData)},
        {"ChangerSetAccess", at(table.ChangerSetAccess)},
        {"ChangerGetElementStatus", at(table.ChangerGetElementStatus)},
        {"ChangerInitializeElementStatus", at(table.ChangerInitializeElementStatus)},
        {"ChangerSetPosition", at(table.ChangerSetPosition)},
        {"ChangerExchangeMedium", at(table.ChangerExchangeMedium)},
        {"ChangerMoveMedium", at(table.ChangerMoveMedium)},
        {"ChangerUnsupported", at(table.ChangerReinitializeUnit)},
        {"ChangerUnsupported", at(table.ChangerQueryVolumeTags)},
    };
    for (const auto& [name, routine] : slots) {
        EXPECT_TRUE(loaded->isResidentCode(reinterpret_cast<const void*>(routine))) << name;
        // Being resident is not enough: two slots swapped by mistake would both pass that check,
        // while comparing with the address found by name tells them apart. The last two slots
        // share one routine.
        EXPECT_EQ(routine, reinterpret_cast<std::uintptr_t>(loaded->routine(name)))
            << name << " is at " << loaded->describe(routine);
    }
    EXPECT_EQ(loaded->routine("DriverEntry"), nullptr) << "DriverEntry stays callable after load";
}

// The checksum as a linker writes it, for an image altered on purpose.
void rewriteChecksum(Bytes& b) {
    const std::size_t field = optionalHeader(b) + kOptCheckSum;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        // Leaves out both halves of the checksum field, which counts as zero in its own sum.
        if (i != field && i != field + 2) {
            sum += get16(b, i);
            // Folds the carry back into the low 16 bits: 0xFFFF + 0x0002 = 0x10001 becomes 0x0001
            // + 1 = 0x0002.
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
    }
    // The file length is added after the last fold, so the result can exceed 16 bits: a sum of
    // 0x1234 over 0x5000 bytes gives 0x6234.
    put32(b, field, static_cast<std::uint32_t>(((sum & 0xFFFF) + (sum >> 16)) + b.size()));
}

// A pageable section marked discardable, as a wrong section flag at the link
// would: the entry table then points into code the platform frees.
TEST_F(ImageLoaderTest, AnEntryTableIntoFreedCodeIsRefusedNamingTheSlot) {
    bool marked = false;
    for (std::size_t i = 0; i < get16(image, peHeader(image) + kCoffMachine + 2); ++i) {
        const std::size_t header = sectionHeader(image, i);
        // The fifth byte compared is the NUL, so a section whose name merely starts with PAGE is
        // left alone.
        if (std::memcmp(image.data() + header, "PAGE\0", 5) == 0) {
            put32(image, header + kSecCharacteristics, get32(image, header + kSecCharacteristics) | 0x02000000);
            marked = true;
        }
    }
    ASSERT_TRUE(marked) << "the image has no PAGE section";
    // Must follow the last change to the image; with a stale checksum the loader could refuse the
    // file before it looks at the entry table.
    rewriteChecksum(image);
    const std::string path = ::testing::TempDir() + "/discardable-page.sys";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before loadImage opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    auto driver = host::ClassDriver::loadImage(path);
    ASSERT_FALSE(driver.ok());
    EXPECT_NE(driver.error().message.find("registered ChangerInitialize at "), std::string::npos)
        << driver.error().message;
    EXPECT_NE(driver.error().message.find("(PAGE, RVA 0x"), std::string::npos) << driver.error().message;
    EXPECT_NE(driver.error().message.find("which is not code that stays after load"), std::string::npos)
        << driver.error().message;
    std::remove(path.c_str());
}

TEST_F(ImageLoaderTest, AMissingFileIsOneLineNamingIt) {
    auto driver = host::ClassDriver::load("/nonexistent/chgrmc\x1b.sys");
    ASSERT_FALSE(driver.ok());
    // The raw escape character in the path must come back as the four characters \x1B, so that the
    // message cannot act on a terminal.
    EXPECT_NE(driver.error().message.find("could not open the driver image '/nonexistent/chgrmc\\x1B.sys'"),
              std::string::npos)
        << driver.error().message;
}

// A routine placed in INIT by mistake is called after the platform freed it:
// the report names the call, the routine and the address, and stops there.
class InitAfterLoadDeathTest : public ImageLoaderTest {};

TEST_F(InitAfterLoadDeathTest, ACallIntoInitIsReportedWithTheRoutineAndAddress) {
    auto driver = host::ClassDriver::loadImage(imagePath());
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    const host::DriverImage* loaded = driver.value()->image();
    const auto entry = reinterpret_cast<std::uintptr_t>(loaded->entryPoint());
    std::ostringstream rva;
    // Subtraction binds tighter than <<, so the difference is printed, in hex and without a prefix
    // of its own.
    rva << std::hex << "RVA 0x" << entry - loaded->base();
    DRIVER_OBJECT object{};
    UNICODE_STRING path{};
    // The statement runs in a child process, so the fault ends that process and not the test run.
    // The arguments can stay zeroed, since the call is expected to die on reaching INIT.
    EXPECT_DEATH(loaded->entryPoint()(&object, &path),
                 "touched its INIT section after load.*a call into DriverEntry.*\\(INIT, " + rva.str() + ", at 0x");
}

TEST_F(InitAfterLoadDeathTest, AReadOfInitIsReportedAsARead) {
    auto driver = host::ClassDriver::loadImage(imagePath());
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    // volatile keeps the compiler from dropping a read whose value nobody uses.
    const auto* entry = reinterpret_cast<const volatile std::uint8_t*>(driver.value()->image()->entryPoint());
    // Here the code that touches INIT lies outside the image, so the report must say a read by
    // host code instead of a call.
    EXPECT_DEATH((void)entry[1], "touched its INIT section after load.*: a read of .*\\(INIT, RVA 0x.* by host code");
}

}  // namespace
