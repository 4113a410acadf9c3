// The driver image loader, written from Microsoft's PE/COFF format: every
// header, section, directory and table entry is checked against the file
// and the image before it is used, and each refusal names what is wrong.
#include "host/driver_image.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "base/untrusted_text.h"

namespace host {
namespace pe {

// The MS-DOS stub header and the pointer to the PE header in it.
constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
// The PE header pointer at 0x3C is four bytes long and ends exactly here (60 + 4 = 64), so one
// size check covers reading it.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kDosPeHeaderOffset = 0x3C;    // e_lfanew
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"

// COFF file header, after the signature.
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kCoffMachine = 0;
constexpr std::size_t kCoffNumberOfSections = 2;
constexpr std::size_t kCoffPointerToSymbolTable = 8;
constexpr std::size_t kCoffNumberOfSymbols = 12;
constexpr std::size_t kCoffSizeOfOptionalHeader = 16;
constexpr std::size_t kCoffCharacteristics = 18;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMachineArm64 = 0xAA64;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileExecutableImage = 0x0002;
constexpr std::uint16_t kMaxSections = 96;  // the format's own limit

// PE32+ optional header.
constexpr std::uint16_t kPe32PlusMagic = 0x020B;
constexpr std::size_t kOptMagic = 0;
constexpr std::size_t kOptAddressOfEntryPoint = 16;
constexpr std::size_t kOptImageBase = 24;
constexpr std::size_t kOptSectionAlignment = 32;
constexpr std::size_t kOptFileAlignment = 36;
constexpr std::size_t kOptSizeOfImage = 56;
constexpr std::size_t kOptSizeOfHeaders = 60;
constexpr std::size_t kOptCheckSum = 64;
constexpr std::size_t kOptSubsystem = 68;
constexpr std::size_t kOptNumberOfRvaAndSizes = 108;
// Also the smallest optional header readHeaders accepts, since the fixed fields end here. With all
// 16 directories of 8 bytes the header needs 112 + 128 = 240 bytes.
constexpr std::size_t kOptDataDirectories = 112;
constexpr std::uint16_t kSubsystemNative = 1;
constexpr std::size_t kDataDirectorySize = 8;
constexpr std::uint32_t kMaxDataDirectories = 16;

// Data directory indices.
constexpr std::uint32_t kDirExport = 0;
constexpr std::uint32_t kDirImport = 1;
constexpr std::uint32_t kDirSecurity = 4;  // a file offset, not an RVA
constexpr std::uint32_t kDirBaseReloc = 5;
constexpr std::uint32_t kDirTls = 9;
constexpr std::uint32_t kDirImportAddressTable = 12;
constexpr std::uint32_t kDirDelayImport = 13;
constexpr std::array<const char*, kMaxDataDirectories> kDirectoryNames = {
    "export",         "import",       "resource",       "exception", "security",           "base relocation",
    "debug",          "architecture", "global pointer", "TLS",       "load configuration", "bound import",
    "import address", "delay import", "COM descriptor", "reserved"};

// Section header.
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSecName = 0;
// A name that fills all eight bytes has no terminating NUL, so it has to be read with this bound.
constexpr std::size_t kSecNameLength = 8;
constexpr std::size_t kSecVirtualSize = 8;
constexpr std::size_t kSecVirtualAddress = 12;
constexpr std::size_t kSecSizeOfRawData = 16;
constexpr std::size_t kSecPointerToRawData = 20;
constexpr std::size_t kSecCharacteristics = 36;
constexpr std::uint32_t kScnMemDiscardable = 0x02000000;
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint32_t kScnMemRead = 0x40000000;
constexpr std::uint32_t kScnMemWrite = 0x80000000;

// Import directory entry, and the 64-bit lookup entries it points to.
constexpr std::size_t kImportDescriptorSize = 20;
constexpr std::size_t kImpLookupTable = 0;
constexpr std::size_t kImpName = 12;
constexpr std::size_t kImpAddressTable = 16;
constexpr std::uint64_t kImportByOrdinal = 1ull << 63;
// A lookup entry points at a two-byte hint; the routine's name starts right after it.
constexpr std::size_t kHintSize = 2;
constexpr std::size_t kMaxImportNameLength = 255;

// Base relocation block header and entry types.
constexpr std::size_t kRelocBlockHeaderSize = 8;
// A padding entry that fills a block up to its alignment; it names no address to change.
constexpr std::uint16_t kRelAbsolute = 0;
constexpr std::uint16_t kRelDir64 = 10;

// Export directory, for routine names.
constexpr std::size_t kExportDirectorySize = 40;
constexpr std::size_t kExpNumberOfFunctions = 20;
constexpr std::size_t kExpNumberOfNames = 24;
constexpr std::size_t kExpAddressOfFunctions = 28;
constexpr std::size_t kExpAddressOfNames = 32;
constexpr std::size_t kExpAddressOfNameOrdinals = 36;

// COFF symbol table entry, and the string table after the table.
constexpr std::size_t kSymbolSize = 18;
constexpr std::size_t kSymValue = 8;
constexpr std::size_t kSymSectionNumber = 12;
constexpr std::size_t kSymType = 14;
constexpr std::size_t kSymStorageClass = 16;
constexpr std::size_t kSymNumberOfAux = 17;
// The function mark sits in bits 4 to 7 of the type field, so readCoffSymbols masks with 0xF0
// before it compares.
constexpr std::uint16_t kSymTypeFunction = 0x20;
constexpr std::uint8_t kClassExternal = 2;
constexpr std::uint8_t kClassStatic = 3;

// What this loader maps at most: a changer driver is tens of KiB.
constexpr std::uint32_t kMaxImageSize = 64u << 20;
// Caps both the COFF symbol table and the symbols taken from a linker map.
constexpr std::uint32_t kMaxSymbols = 1u << 20;

}  // namespace pe

namespace {

// ---------------------------------------------------------------------------
// The kernel routines an image may import, with the platform's convention.
// ---------------------------------------------------------------------------
void* NTAPI kernelMemset(void* destination, int value, SIZE_T length) {
    // An image is given the address of this wrapper and not of std::memset, whose calling
    // convention is the host's own.
    return std::memset(destination, value, length);
}
void* NTAPI kernelMemcpy(void* destination, const void* source, SIZE_T length) {
    return std::memcpy(destination, source, length);
}
void* NTAPI kernelMemmove(void* destination, const void* source, SIZE_T length) {
    return std::memmove(destination, source, length);
}

constexpr std::string_view kClassDriverModule = "MCD.SYS";
constexpr std::string_view kKernelModule = "ntoskrnl.exe";

// The whole set an image can import from: bindModule refuses a name that has no row here. Its
// refusal text lists these routines in words, so a new row needs a change there as well.
const HostImport kHostImports[] = {
    {kClassDriverModule, "ChangerClassInitialize", reinterpret_cast<const void*>(&ChangerClassInitialize)},
    {kClassDriverModule, "ChangerClassAllocatePool", reinterpret_cast<const void*>(&ChangerClassAllocatePool)},
    {kClassDriverModule, "ChangerClassFreePool", reinterpret_cast<const void*>(&ChangerClassFreePool)},
    {kClassDriverModule, "ChangerClassSendSrbSynchronous",
     reinterpret_cast<const void*>(&ChangerClassSendSrbSynchronous)},
    {kKernelModule, "RtlCompareMemory", reinterpret_cast<const void*>(&RtlCompareMemory)},
    {kKernelModule, "memset", reinterpret_cast<const void*>(&kernelMemset)},
    {kKernelModule, "memcpy", reinterpret_cast<const void*>(&kernelMemcpy)},
    {kKernelModule, "memmove", reinterpret_cast<const void*>(&kernelMemmove)},
};

// Module names compare as the platform compares them: without case.
bool sameModule(std::string_view a, std::string_view b) {
    // The lengths are compared first because this form of std::equal reads as many characters of b
    // as a has. Only A to Z are folded, so the result does not hang on a locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Only the module is matched without case: "mcd.sys" finds the MCD.SYS rows, while "Memset" does
// not find memset. A null answer means the host has no such routine.
const void* findHostImport(std::string_view module, std::string_view name) {
    for (const HostImport& entry : kHostImports) {
        if (sameModule(entry.module, module) && entry.name == name) {
            return entry.address;
        }
    }
    return nullptr;
}

// Digits are taken from the low end and put in front, so 0x1f gives "f", then "1f". The loop runs
// at least once, which makes zero come out as "0x0" and not as a bare prefix.
std::string hex(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

// Little-endian fields of a byte range whose bounds the caller has checked.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more, shifted by 24
    // as an int, would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32; }

// Tests offset + length <= limit without forming the sum, which could wrap on numbers taken from a
// file. For limit 12, offset 10 takes length 2 but not 5; an empty range at the very end passes.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

// The bytes come straight from the file, so the name is escaped before it can appear in a message.
// discardInitialization later compares this escaped text with "INIT".
std::string sectionName(const std::uint8_t* header) {
    const char* name = reinterpret_cast<const char*>(header + pe::kSecName);
    std::string text(name, strnlen(name, pe::kSecNameLength));
    return base::escapedText(text);
}

// __cxa_demangle returns memory from malloc, hence the free deleter. "_Z3fooi" becomes "foo(int)"
// and then "foo"; a name it cannot decode, such as a plain C one, comes back unchanged.
std::string demangled(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (status != 0 || text == nullptr) {
        return name;
    }
    std::string readable(text.get());
    // The routine's name is enough to find it; the parameter list is noise.
    const std::size_t open = readable.find('(');
    return open == std::string::npos ? readable : readable.substr(0, open);
}

// ---------------------------------------------------------------------------
// The fault report: a touch of a discarded section, told apart from any
// other fault by the address, and reported before the process aborts.
// ---------------------------------------------------------------------------
constexpr std::size_t kRegistrySlots = 64;
// Mapped images that the signal handler can search. Fixed atomic slots let it look without a lock
// or an allocation; the pointers own nothing, and the image's destructor clears its own slot.
std::array<std::atomic<const DriverImage*>, kRegistrySlots> registry{};
// The SIGSEGV action in force before ours, filled in by installFaultReport; faults outside
// discarded sections are passed on to it.
struct sigaction previousSegv {};
// Installing the handler a second time would store our own handler in previousSegv, and a foreign
// fault would then be forwarded to itself without end.
std::once_flag handlerInstalled;

// Works on the address range alone, so it finds an image for its headers and gaps too. The acquire
// load pairs with the release store in the destructor.
const DriverImage* imageHolding(std::uintptr_t address) {
    for (const auto& slot : registry) {
        const DriverImage* image = slot.load(std::memory_order_acquire);
        if (image != nullptr && address >= image->base() && address - image->base() < image->size()) {
            return image;
        }
    }
    return nullptr;
}

// Bounded text building without allocation, for the signal handler.
struct Line {
    // Not NUL-terminated; length says how much of it is in use.
    char text[1024];
    std::size_t length = 0;
    void add(const char* s, std::size_t n) {
        // Text beyond the buffer is dropped without notice: with 1020 bytes used, an add of 10
        // keeps 4. A cut report is still worth writing out.
        n = std::min(n, sizeof text - length);
        std::memcpy(text + length, s, n);
        length += n;
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    void add(const std::string& s) { add(s.data(), s.size()); }
    void addHex(std::uint64_t value) {
        // Room for "0x", the sixteen digits of a 64-bit value and a closing NUL.
        char digits[19] = "0x";
        int count = 0;
        std::uint64_t v = value;
        do {
            ++count;
            v >>= 4;
        } while (v != 0);
        // The digits are counted first and then filled from the right. For 0x1a3 the count is 3,
        // so digits[4], [3] and [2] receive '3', 'a' and '1', and 5 characters are added.
        for (int i = count - 1; i >= 0; --i) {
            digits[2 + i] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        }
        add(digits, 2 + static_cast<std::size_t>(count));
    }
    void addPlace(std::uintptr_t address) {
        // An address that no enrolled image holds is put down as the host's own code.
        const DriverImage* image = imageHolding(address);
        if (image == nullptr) {
            add("host code at ");
            addHex(address);
            return;
        }
        char place[512];
        // describeInto returns the length it wrote and adds no NUL, so the length has to be passed
        // along.
        add(place, image->describeInto(address, place, sizeof place));
    }
};

// Decides by the faulting address: an address inside a discarded section of an enrolled image is
// reported and ends the process, and anything else goes to the earlier handler. The text is built
// in a fixed buffer because the heap may be locked or damaged when a signal arrives.
void reportDiscardedTouch(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const DriverImage* image = imageHolding(address);
    const DriverImage::Section* section =
        image != nullptr ? image->sectionAt(static_cast<std::uint32_t>(address - image->base())) : nullptr;
    if (section == nullptr || !section->discarded) {
        // Not ours: whoever handled the fault before (the sanitizer's report,
        // or the default action once the instruction runs again).
        if ((previousSegv.sa_flags & SA_SIGINFO) != 0 && previousSegv.sa_sigaction != nullptr) {
            // The three-argument form may be called only when the earlier action was installed
            // with SA_SIGINFO.
            previousSegv.sa_sigaction(signal, info, context);
            return;
        }
        // Default, ignored and one-argument handlers take this way: their action is put back, and
        // the return makes the faulting instruction run again under it.
        sigaction(SIGSEGV, &previousSegv, nullptr);
        return;
    }
    const auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
    const auto instruction = static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
    const auto errorCode = static_cast<std::uint64_t>(machine->gregs[REG_ERR]);
    // Bits of the x86 page-fault error code, which Linux hands over in REG_ERR: bit 1 is set for a
    // write and bit 4 for an instruction fetch.
    constexpr std::uint64_t kFaultWrite = 1u << 1;
    constexpr std::uint64_t kFaultInstructionFetch = 1u << 4;

    Line line;
    line.add("chgr: the driver image ");
    line.add(image->shownName());
    line.add(" touched its ");
    line.add(section->name);
    line.add(" section after load, which the platform frees once DriverEntry returns: ");
    // When the instruction pointer equals the faulting address, the processor was trying to fetch
    // code there, which means a jump or call into the section and not a data access. The fetch bit
    // says the same where the processor reports it.
    if (instruction == address || (errorCode & kFaultInstructionFetch) != 0) {
        line.add("a call into ");
        line.addPlace(address);
        // The called routine has not run a single instruction yet, so the return address pushed by
        // the call is still on top of the stack; it leads to the caller, which is the place to
        // look at.
        const auto stack = static_cast<std::uintptr_t>(machine->gregs[REG_RSP]);
        std::uintptr_t returnAddress = 0;
        std::memcpy(&returnAddress, reinterpret_cast<const void*>(stack), sizeof returnAddress);
        line.add(" from ");
        line.addPlace(returnAddress);
    } else {
        line.add((errorCode & kFaultWrite) != 0 ? "a write of " : "a read of ");
        line.addPlace(address);
        line.add(" by ");
        line.addPlace(instruction);
    }
    line.add("; place only DriverEntry and what it alone uses in INIT\n");
    // write may be called from a signal handler, where stdio may not. Its result is named only to
    // quiet the compiler, since the process aborts either way.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.text, line.length);
    (void)signal;
    // Returning would run the same instruction again and fault again.
    std::abort();
}

void installFaultReport() {
    std::call_once(handlerInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = reportDiscardedTouch;
        // SA_SIGINFO supplies the address and registers the report needs. SA_NODEFER leaves
        // SIGSEGV unblocked during the handler, so a fault inside it, or inside a handler it
        // forwards to, is delivered and not fatal at once.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previousSegv);
    });
}

// Claims the first free slot with a compare-and-exchange, so two threads that load images at once
// cannot take the same one. Answers the slot's index, or -1 when all 64 are in use.
int enroll(const DriverImage* image) {
    for (std::size_t i = 0; i < registry.size(); ++i) {
        // Set anew for each slot, because a failed exchange overwrites it with the pointer it
        // found there.
        const DriverImage* empty = nullptr;
        if (registry[i].compare_exchange_strong(empty, image)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

// The span views a static table, so it stays valid for the life of the process.
std::span<const HostImport> hostImports() { return kHostImports; }

// ---------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------
class ImageMapper {
public:
    // One mapper builds one image, since run() moves image_ out at the end. The file's bytes are
    // only viewed and must outlive run(); the finished image holds copies and keeps no reference
    // to them.
    ImageMapper(std::span<const std::uint8_t> file, std::string shownName) : file_(file), image_(new DriverImage) {
        image_->shownName_ = std::move(shownName);
    }

    // The order matters. Headers, sections and directories are checked before memory is taken, and
    // relocation and binding write into the mapped copy, so they come before protectSections. On a
    // refusal the mapper still owns image_, whose destructor unmaps whatever was mapped.
    base::Result<std::unique_ptr<DriverImage>> run() {
        if (auto checked = readHeaders(); !checked) {
            return checked.error();
        }
        if (auto checked = readSections(); !checked) {
            return checked.error();
        }
        if (auto checked = checkDirectories(); !checked) {
            return checked.error();
        }
        if (auto mapped = mapSections(); !mapped) {
            return mapped.error();
        }
        if (auto relocated = applyRelocations(); !relocated) {
            return relocated.error();
        }
        if (auto bound = bindImports(); !bound) {
            return bound.error();
        }
        // Sums the file's bytes and not the mapped copy, which relocation and binding have changed
        // by now. Coming after them, it lets a more telling refusal speak first.
        if (auto summed = checkChecksum(); !summed) {
            return summed.error();
        }
        // Gives no result to test: names only serve reports and lookups, so an image with
        // unreadable symbol tables still loads.
        readSymbols();
        if (auto protectedSections = protectSections(); !protectedSections) {
            return protectedSections.error();
        }
        installFaultReport();
        // A full registry gives -1 and the image is used all the same; a touch of its discarded
        // sections then faults without our report.
        image_->registrySlot_ = enroll(image_.get());
        return std::move(image_);
    }

private:
    // WHAT continues a sentence whose subject is the image, so each caller's text starts with a
    // verb such as "has" or "is".
    base::Error refuse(const std::string& what) const {
        return base::Error{"the driver image " + image_->shownName_ + " " + what, STATUS_INVALID_PARAMETER};
    }

    // Does no checking: the caller has to have passed the range through fits, or a test of equal
    // force, first.
    const std::uint8_t* at(std::size_t offset) const { return file_.data() + offset; }
    // Valid only after mapSections has set base_. The pointer is writable even though the method
    // is const, and the memory behind it stops being so for read-only sections once
    // protectSections has run.
    std::uint8_t* mapped(std::uint32_t rva) const { return reinterpret_cast<std::uint8_t*>(image_->base_ + rva); }

    base::Result<void> readHeaders() {
        // The two magic bytes are tested before the full header size, so a short text file is told
        // it has no MZ header, while a cut-off image is told its length.
        if (file_.size() < 2 || u16(at(0)) != pe::kDosMagic) {
            return refuse("is not a PE image: no MZ header");
        }
        if (file_.size() < pe::kDosHeaderSize) {
            return refuse("is not a PE image: " + std::to_string(file_.size()) + " bytes, too short for its headers");
        }
        peOffset_ = u32(at(pe::kDosPeHeaderOffset));
        // The offset is any 32-bit number the file cares to hold, so room for the signature and
        // COFF header (4 + 20 = 24 bytes) is checked before the signature is read; the || keeps
        // that order.
        if (!fits(peOffset_, 4 + pe::kCoffHeaderSize, file_.size()) || u32(at(peOffset_)) != pe::kPeSignature) {
            return refuse("is not a PE image: no PE signature at offset " + hex(peOffset_));
        }
        const std::uint8_t* coff = at(peOffset_ + 4);
        const std::uint16_t machine = u16(coff + pe::kCoffMachine);
        if (machine == pe::kMachineArm64) {
            return refuse("is for ARM64 (machine 0xaa64); this host runs only x64 images");
        }
        if (machine != pe::kMachineAmd64) {
            return refuse("is for machine " + hex(machine) + ", not x64 (0x8664)");
        }
        // At least one section is required here, and protectSections relies on it when it takes
        // the first one.
        sectionCount_ = u16(coff + pe::kCoffNumberOfSections);
        if (sectionCount_ == 0 || sectionCount_ > pe::kMaxSections) {
            return refuse("has " + std::to_string(sectionCount_) + " sections (1 to 96 allowed)");
        }
        const std::uint16_t characteristics = u16(coff + pe::kCoffCharacteristics);
        if ((characteristics & pe::kFileExecutableImage) == 0) {
            return refuse("is not marked executable (an object file, or a broken link)");
        }
        if ((characteristics & pe::kFileRelocsStripped) != 0) {
            return refuse("has its base relocations stripped; the platform loads drivers at an address of its own");
        }
        // Only noted here, without a check: readCoffSymbols tests both against the file and gives
        // up quietly if they do not fit.
        symbolTable_ = u32(coff + pe::kCoffPointerToSymbolTable);
        symbolCount_ = u32(coff + pe::kCoffNumberOfSymbols);

        optionalOffset_ = peOffset_ + 4 + pe::kCoffHeaderSize;
        optionalSize_ = u16(coff + pe::kCoffSizeOfOptionalHeader);
        // The minimum of 112 bytes covers every fixed field read below; the last of them, the
        // directory count, lies at 108 to 111.
        if (optionalSize_ < pe::kOptDataDirectories || !fits(optionalOffset_, optionalSize_, file_.size())) {
            return refuse("has an optional header of " + std::to_string(optionalSize_) +
                          " bytes that the file does not hold");
        }
        const std::uint8_t* optional = at(optionalOffset_);
        if (u16(optional + pe::kOptMagic) != pe::kPe32PlusMagic) {
            return refuse("is not PE32+ (optional header magic " + hex(u16(optional + pe::kOptMagic)) + ")");
        }
        const std::uint16_t subsystem = u16(optional + pe::kOptSubsystem);
        if (subsystem != pe::kSubsystemNative) {
            return refuse("is for subsystem " + std::to_string(subsystem) + ", not native (1): not a driver");
        }
        sectionAlignment_ = u32(optional + pe::kOptSectionAlignment);
        const std::uint32_t fileAlignment = u32(optional + pe::kOptFileAlignment);
        const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
        // has_single_bit also turns down zero, which keeps the divisions by this value defined.
        // With 4 KiB pages 0x1000 passes and 0x200 does not, since mprotect works on whole pages
        // and two sections could then share one.
        if (!std::has_single_bit(sectionAlignment_) || sectionAlignment_ < page) {
            return refuse("has section alignment " + hex(sectionAlignment_) +
                          ", not a power of two from the page size " + hex(page) +
                          ", so its sections cannot have protections of their own");
        }
        if (!std::has_single_bit(fileAlignment) || fileAlignment < 512 || fileAlignment > sectionAlignment_) {
            return refuse("has file alignment " + hex(fileAlignment) +
                          " (a power of two from 0x200 to the section alignment)");
        }
        // The cap bounds the mapping and also keeps RVAs inside the image far below 32 bits. A
        // size that is a whole number of alignments lets protectSections close the gap behind the
        // last section with page-aligned calls.
        imageSize_ = u32(optional + pe::kOptSizeOfImage);
        if (imageSize_ == 0 || imageSize_ > pe::kMaxImageSize || imageSize_ % sectionAlignment_ != 0) {
            return refuse("has image size " + hex(imageSize_) +
                          ", not a multiple of its section alignment up to 64 MiB");
        }
        headersSize_ = u32(optional + pe::kOptSizeOfHeaders);
        // mapSections copies this many bytes from the file to the start of the image, so the
        // number has to fit both.
        if (headersSize_ == 0 || headersSize_ > file_.size() || headersSize_ > imageSize_) {
            return refuse("has headers of " + hex(headersSize_) + " bytes, beyond the file or the image");
        }
        // Can be judged only when the sections are known, at the end of readSections.
        entryRva_ = u32(optional + pe::kOptAddressOfEntryPoint);
        directoryCount_ = u32(optional + pe::kOptNumberOfRvaAndSizes);
        // The count is limited to 16 before it is multiplied, so the product cannot wrap.
        if (directoryCount_ > pe::kMaxDataDirectories ||
            pe::kOptDataDirectories + directoryCount_ * pe::kDataDirectorySize > optionalSize_) {
            return refuse("lists " + std::to_string(directoryCount_) +
                          " data directories that its optional header does not hold");
        }
        return {};
    }

    // Fills image_->sections_ and raw_ in step, one element of each per header, and leaves the
    // sections ascending and apart from each other, which protectSections needs for its walk.
    base::Result<void> readSections() {
        // The table starts where the optional header's declared size ends, whatever number of
        // directories it lists.
        sectionTable_ = optionalOffset_ + optionalSize_;
        // headersSize_ is already known to lie within the file, so a table inside the headers can
        // be read with at().
        if (!fits(sectionTable_, std::uint64_t{sectionCount_} * pe::kSectionHeaderSize, headersSize_)) {
            return refuse("has a section table that its headers do not hold");
        }
        // The first RVA still free. It starts behind the headers, so no section can be laid over
        // them, and moves to the end of each accepted section.
        std::uint32_t end = headersSize_;
        for (std::uint16_t i = 0; i < sectionCount_; ++i) {
            const std::uint8_t* header = at(sectionTable_ + i * pe::kSectionHeaderSize);
            DriverImage::Section section;
            section.name = sectionName(header);
            section.rva = u32(header + pe::kSecVirtualAddress);
            const std::uint32_t virtualSize = u32(header + pe::kSecVirtualSize);
            const std::uint32_t rawSize = u32(header + pe::kSecSizeOfRawData);
            const std::uint32_t rawOffset = u32(header + pe::kSecPointerToRawData);
            section.characteristics = u32(header + pe::kSecCharacteristics);
            const std::string shown = "section " + section.name;
            if (section.rva % sectionAlignment_ != 0 || section.rva < end) {
                return refuse("has " + shown + " at RVA " + hex(section.rva) +
                              ", out of order, overlapping, or off the section alignment");
            }
            // Either size may be the larger. File data padded to the file alignment can exceed the
            // virtual size, and a section with zero-filled data has more virtual than raw bytes.
            const std::uint32_t extent = std::max(virtualSize, rawSize);
            if (!fits(section.rva, extent, imageSize_)) {
                return refuse("has " + shown + " (RVA " + hex(section.rva) + ", " + hex(extent) +
                              " bytes) reaching past the image size " + hex(imageSize_));
            }
            // A section without file bytes, such as one of zero-filled data, has nothing to copy,
            // so its file offset is not looked at.
            if (rawSize != 0 && !fits(rawOffset, rawSize, file_.size())) {
                return refuse("has " + shown + " whose " + hex(rawSize) + " bytes at file offset " + hex(rawOffset) +
                              " reach past the file's end (" + hex(file_.size()) + ")");
            }
            // protectionOf grants one or the other and tests execute first, so a section marked
            // with both would lose its write access without a word.
            if ((section.characteristics & pe::kScnMemWrite) != 0 &&
                (section.characteristics & pe::kScnMemExecute) != 0) {
                return refuse("has " + shown + " both writable and executable (characteristics " +
                              hex(section.characteristics) + ")");
            }
            // Rounds up in 64 bits, where the addition cannot wrap: extent 0x1234 with alignment
            // 0x1000 gives 0x2000.
            const std::uint64_t aligned =
                (std::uint64_t{extent} + sectionAlignment_ - 1) / sectionAlignment_ * sectionAlignment_;
            // An empty section still gets one alignment unit, so it has pages to protect and an
            // address range of its own.
            section.span = static_cast<std::uint32_t>(std::max<std::uint64_t>(aligned, sectionAlignment_));
            // Needed again after the rounding: an empty section placed exactly at the image's end
            // passes the first test with 0 bytes and fails here with its one unit.
            if (!fits(section.rva, section.span, imageSize_)) {
                return refuse("has " + shown + " reaching past the image size " + hex(imageSize_));
            }
            end = section.rva + section.span;
            // Index i of raw_ belongs to index i of sections_; mapSections pairs them by position.
            raw_.push_back({rawOffset, std::min(rawSize, extent)});
            image_->sections_.push_back(std::move(section));
        }
        // sectionAt goes by the rounded span. An entry point of 0, or one in the headers, lies in
        // no section and is refused with the rest.
        const DriverImage::Section* entry = image_->sectionAt(entryRva_);
        if (entry == nullptr || (entry->characteristics & pe::kScnMemExecute) == 0) {
            return refuse("has its entry point at RVA " + hex(entryRva_) + ", outside its code");
        }
        return {};
    }

    struct Directory {
        std::uint32_t rva = 0;
        std::uint32_t size = 0;
    };
    Directory directory(std::uint32_t index) const {
        // A directory past the listed count reads as an absent one, {0, 0}, so callers need to
        // test only the size.
        if (index >= directoryCount_) {
            return {};
        }
        const std::uint8_t* entry = at(optionalOffset_ + pe::kOptDataDirectories + index * pe::kDataDirectorySize);
        return {u32(entry), u32(entry + 4)};
    }

    // Later steps lean on this check: bindImports uses the section of its directory without a null
    // test, and applyRelocations and readExports read their tables through mapped() at once.
    base::Result<void> checkDirectories() {
        for (std::uint32_t index = 0; index < directoryCount_; ++index) {
            const Directory dir = directory(index);
            if (dir.rva == 0 && dir.size == 0) {
                continue;
            }
            const std::string shown = std::string(pe::kDirectoryNames[index]) + " directory";
            if (index == pe::kDirSecurity) {
                if (!fits(dir.rva, dir.size, file_.size())) {
                    return refuse("has its " + shown + " reaching past the file's end");
                }
                continue;
            }
            const DriverImage::Section* section = image_->sectionAt(dir.rva);
            // The directory must lie wholly in one section. The offset into the section is formed
            // only after the null test, and sectionAt guarantees that it is not negative.
            if (section == nullptr || !fits(dir.rva - section->rva, dir.size, section->span)) {
                return refuse("has its " + shown + " (RVA " + hex(dir.rva) + ", " + hex(dir.size) +
                              " bytes) outside every section");
            }
        }
        if (directory(pe::kDirTls).size != 0) {
            return refuse("has thread-local storage, which a driver cannot have");
        }
        if (directory(pe::kDirDelayImport).size != 0) {
            return refuse("has delay-load imports, which the platform does not bind for drivers");
        }
        return {};
    }

    base::Result<void> mapSections() {
        // Anonymous memory starts as zeros, so whatever the file does not supply, the zero-filled
        // tails of sections included, needs no clearing. It is writable for now because relocation
        // and binding still have to change it.
        void* memory = mmap(nullptr, imageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return base::Error{"could not map the driver image " + image_->shownName_ + ": " + std::strerror(errno),
                               STATUS_INSUFFICIENT_RESOURCES};
        }
        // From here on the destructor unmaps the memory, so each later refusal can simply return.
        image_->base_ = reinterpret_cast<std::uintptr_t>(memory);
        image_->size_ = imageSize_;
        image_->entryRva_ = entryRva_;
        image_->preferredBase_ = preferredBase();
        std::memcpy(memory, file_.data(), headersSize_);
        for (std::size_t i = 0; i < raw_.size(); ++i) {
            if (raw_[i].size != 0) {
                // File offset and RVA of a section usually differ, which is why the file cannot
                // just be copied in one piece.
                std::memcpy(mapped(image_->sections_[i].rva), at(raw_[i].offset), raw_[i].size);
            }
        }
        return {};
    }

    // The preferred base as the headers say it; every image is moved from it,
    // as the platform moves every driver.
    std::uint64_t preferredBase() const { return u64(at(optionalOffset_ + pe::kOptImageBase)); }

    // Walks the blocks of the relocation directory, each covering one page, and adds the distance
    // moved to every 64-bit address they name. It has to run while all sections are still
    // writable.
    base::Result<void> applyRelocations() {
        const Directory dir = directory(pe::kDirBaseReloc);
        if (dir.size == 0) {
            return refuse(
                "has no base relocations; the platform loads every driver at an address of its own, so "
                "link it with them (lld-link writes none for an image that needs none unless told to)");
        }
        // Unsigned arithmetic makes a move in either direction work, as the sum wraps back to the
        // right address. With a preferred base of 0x140000000 and a mapping at 0x7f0000000000, a
        // slot holding 0x140001000 becomes 0x7f0000001000.
        const std::uint64_t delta = image_->base_ - preferredBase();
        std::uint32_t offset = 0;
        while (offset < dir.size) {
            if (dir.size - offset < pe::kRelocBlockHeaderSize) {
                return refuse("has a base relocation block header cut short at RVA " + hex(dir.rva + offset));
            }
            const std::uint8_t* block = mapped(dir.rva + offset);
            const std::uint32_t page = u32(block);
            const std::uint32_t blockSize = u32(block + 4);
            // The lower bound makes each round advance, where a size of 0 would loop for good. An
            // even size keeps the last two-byte entry inside the block, and the upper bound keeps
            // the block inside the directory.
            if (blockSize < pe::kRelocBlockHeaderSize || blockSize % 2 != 0 || blockSize > dir.size - offset) {
                return refuse("has a base relocation block of " + hex(blockSize) + " bytes at RVA " +
                              hex(dir.rva + offset) + " that its directory does not hold");
            }
            for (std::uint32_t entry = pe::kRelocBlockHeaderSize; entry < blockSize; entry += 2) {
                const std::uint16_t value = u16(block + entry);
                // The top four bits are the type and the low twelve the offset in the page: 0xA3F8
                // in the block for page 0x2000 is type 10 at RVA 0x23F8.
                const std::uint16_t type = value >> 12;
                const std::uint64_t target = std::uint64_t{page} + (value & 0x0FFF);
                if (type == pe::kRelAbsolute) {
                    continue;
                }
                if (type != pe::kRelDir64) {
                    return refuse("has a base relocation of type " + std::to_string(type) + " at RVA " + hex(target) +
                                  "; an x64 image has only DIR64 (10) and ABSOLUTE (0)");
                }
                // The target is kept in 64 bits, so a page value near the top of 32 bits cannot
                // wrap to a small RVA; the cast comes after the range test.
                if (!fits(target, 8, imageSize_) || image_->sectionAt(static_cast<std::uint32_t>(target)) == nullptr) {
                    return refuse("has a base relocation at RVA " + hex(target) + ", outside every section");
                }
                std::uint8_t* slot = mapped(static_cast<std::uint32_t>(target));
                const std::uint64_t moved = u64(slot) + delta;
                // Copied bytewise, since nothing promises that the slot is aligned to eight bytes.
                std::memcpy(slot, &moved, sizeof moved);
            }
            offset += blockSize;
        }
        return {};
    }

    // A NUL-terminated name inside the mapped image, or nothing.
    std::optional<std::string_view> mappedName(std::uint32_t rva) const {
        if (rva == 0 || rva >= imageSize_) {
            return std::nullopt;
        }
        // One byte more than the longest name, for the NUL, or less where the image ends sooner.
        const std::size_t room = std::min<std::size_t>(imageSize_ - rva, pe::kMaxImportNameLength + 1);
        const char* text = reinterpret_cast<const char*>(mapped(rva));
        const std::size_t length = strnlen(text, room);
        // strnlen answers the full room when it met no NUL, so a name that is too long or runs off
        // the image is refused along with an empty one.
        if (length == room || length == 0) {
            return std::nullopt;
        }
        // The view points into the image's memory and copies nothing.
        return std::string_view(text, length);
    }

    // The platform checks a driver's checksum as the image's build writes
    // it (GNU ld, or the finishing step after lld-link): the file's 16-bit
    // words summed with their carries folded back, the field itself left
    // out, then the file's length added.
    base::Result<void> checkChecksum() const {
        const std::size_t field = optionalOffset_ + pe::kOptCheckSum;
        const std::uint32_t written = u32(at(field));
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i + 1 < file_.size(); i += 2) {
            // The field is four bytes, hence two words. It cannot be part of the sum it holds.
            if (i == field || i == field + 2) {
                continue;
            }
            sum += u16(at(i));
            // Adds the carry back into the low 16 bits: 0xFFFF + 3 is 0x10002, which folds to 2 +
            // 1 = 3.
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
        // The last byte of a file of odd length counts as a word whose high byte is zero.
        if (file_.size() % 2 != 0) {
            sum += file_.back();
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
        const auto computed = static_cast<std::uint32_t>(((sum & 0xFFFF) + (sum >> 16)) + file_.size());
        if (written != computed) {
            return refuse("has checksum " + hex(written) + " where its bytes sum to " + hex(computed) +
                          (written == 0 ? "; a driver's build writes it, so use a chgrmc.sys from the build"
                                        : "; the file was altered after its link"));
        }
        return {};
    }

    // The descriptors run to an empty one; linkers differ on whether the
    // directory's size counts it, so it is sought within the directory's
    // section.
    base::Result<void> bindImports() {
        const Directory dir = directory(pe::kDirImport);
        // No import directory is no fault: such an image calls nothing from outside.
        if (dir.size == 0) {
            return {};
        }
        const DriverImage::Section* section = image_->sectionAt(dir.rva);
        // Formed in 64 bits, like the running position, so stepping past the last descriptor
        // cannot wrap.
        const std::uint64_t limit = std::uint64_t{section->rva} + section->span;
        for (std::uint64_t at = dir.rva;; at += pe::kImportDescriptorSize) {
            if (!fits(at, pe::kImportDescriptorSize, limit)) {
                return refuse("has an import directory without its closing empty entry");
            }
            const std::uint8_t* descriptor = mapped(static_cast<std::uint32_t>(at));
            const std::uint32_t lookup = u32(descriptor + pe::kImpLookupTable);
            const std::uint32_t nameRva = u32(descriptor + pe::kImpName);
            const std::uint32_t addresses = u32(descriptor + pe::kImpAddressTable);
            // Three zero fields mark the closing entry; its other two fields are not looked at.
            // This is the way out of the loop on success, after the final check on the address
            // table.
            if (lookup == 0 && nameRva == 0 && addresses == 0) {
                return checkAddressTableBound();
            }
            const auto module = mappedName(nameRva);
            if (!module) {
                return refuse("has an import whose module name at RVA " + hex(nameRva) + " is not in the image");
            }
            // A descriptor may come without a lookup table. Its address table then holds the same
            // entries until it is bound, and bindModule reads each entry before overwriting its
            // slot, so one table can serve as both.
            if (auto bound = bindModule(*module, lookup != 0 ? lookup : addresses, addresses); !bound) {
                return bound.error();
            }
        }
    }

    // The code calls through the import address table directory: each of
    // its entries must be one that a descriptor binds, or a table's closing
    // zero. GNU ld with an import library in another linker's layout has
    // been seen to write descriptors whose tables miss the one the code uses.
    base::Result<void> checkAddressTableBound() const {
        // Has to follow the binding of all modules, because boundSlots_ is complete only then. An
        // absent directory has size 0 and the loop does not start.
        const Directory table = directory(pe::kDirImportAddressTable);
        for (std::uint64_t slot = table.rva; slot + 8 <= std::uint64_t{table.rva} + table.size; slot += 8) {
            if (!fits(slot, 8, imageSize_)) {
                break;
            }
            const bool bound = std::find(boundSlots_.begin(), boundSlots_.end(), slot) != boundSlots_.end();
            // An unbound slot that is not zero still holds what the linker left there, usually the
            // RVA of a name, and a call through it would jump to that number.
            if (!bound && u64(mapped(static_cast<std::uint32_t>(slot))) != 0) {
                return refuse("has an entry of its import address table at RVA " + hex(slot) +
                              " that no import descriptor binds, so a call through it would land on " +
                              hex(u64(mapped(static_cast<std::uint32_t>(slot)))));
            }
        }
        return {};
    }

    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the import descriptor's lookup table, then its address table, in the descriptor's order
    base::Result<void> bindModule(std::string_view module, std::uint32_t lookup, std::uint32_t addresses) {
        const std::string shownModule = base::escapedText(module);
        // One index runs through both tables: entry i of the lookup table names the routine whose
        // address goes into slot i of the address table.
        for (std::uint32_t i = 0;; ++i) {
            const std::uint64_t entryRva = std::uint64_t{lookup} + std::uint64_t{i} * 8;
            const std::uint64_t slotRva = std::uint64_t{addresses} + std::uint64_t{i} * 8;
            if (!fits(entryRva, 8, imageSize_) || !fits(slotRva, 8, imageSize_)) {
                return refuse("has the import table of " + shownModule + " running past the image");
            }

            const std::uint64_t entry = u64(mapped(static_cast<std::uint32_t>(entryRva)));
            // The closing zero ends the module. The matching slot is left as it is, which
            // checkAddressTableBound accepts if it is zero.
            if (entry == 0) {
                return {};
            }
            // With the top bit set, the low 16 bits are an ordinal and there is no name to look
            // up.
            if ((entry & pe::kImportByOrdinal) != 0) {
                return refuse("imports " + shownModule + " ordinal " + std::to_string(entry & 0xFFFF) +
                              "; the host binds imports by name only");
            }
            // The entry is 64 bits wide, so it is held against the image size before it is cut
            // down to an RVA. It needs room for the hint and at least one byte of name.
            if (entry >= imageSize_ || !fits(entry, pe::kHintSize + 1, imageSize_)) {
                return refuse("has an import of " + shownModule + " whose name at RVA " + hex(entry) +
                              " is not in the image");
            }
            const auto name = mappedName(static_cast<std::uint32_t>(entry + pe::kHintSize));
            if (!name) {
                return refuse("has an import of " + shownModule + " whose name at RVA " + hex(entry) +
                              " is not in the image");
            }
            const void* address = findHostImport(module, *name);
            // One unknown routine refuses the whole image, so a missing import shows at load time
            // and not at the first call through an empty slot.
            if (address == nullptr) {
                return refuse("imports " + shownModule + "!" + base::escapedText(*name) +
                              ", which the host does not provide (it provides MCD.SYS's four class services and "
                              "ntoskrnl.exe's RtlCompareMemory, memset, memcpy and memmove)");
            }
            // Works only before protectSections, as the address table may lie in a section that
            // becomes read-only.
            std::memcpy(mapped(static_cast<std::uint32_t>(slotRva)), &address, sizeof address);
            boundSlots_.push_back(slotRva);
        }
    }

    // Names for the fault report: the COFF symbol table when the link kept
    // one, the exports, and the entry point.
    void readSymbols() {
        std::vector<DriverImage::Symbol>& symbols = image_->symbols_;
        // Goes in first so that any other name for the same address comes after it in the list.
        symbols.push_back({entryRva_, "DriverEntry (the entry point)"});
        readExports(symbols);
        readCoffSymbols(symbols);
        // The stable sort keeps entries with equal RVAs in the order they were added: the entry's
        // label, then exports, then COFF symbols. describeInto needs the ascending order for its
        // early exit.
        std::stable_sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) { return a.rva < b.rva; });
        // One name per address: a symbol of the link wins over the entry's label.
        auto last =
            std::unique(symbols.rbegin(), symbols.rend(), [](const auto& a, const auto& b) { return a.rva == b.rva; });
        // std::unique ran backwards, so of several names at one address the one added last is
        // kept, and the survivors are gathered at the back. last.base() is the first of them; the
        // leftovers in front are erased.
        symbols.erase(symbols.begin(), last.base());
    }

    void readExports(std::vector<DriverImage::Symbol>& symbols) const {
        const Directory dir = directory(pe::kDirExport);
        // Also covers an image without exports, whose directory has size 0.
        if (dir.size < pe::kExportDirectorySize) {
            return;
        }
        const std::uint8_t* exports = mapped(dir.rva);
        const std::uint32_t functions = u32(exports + pe::kExpAddressOfFunctions);
        const std::uint32_t functionCount = u32(exports + pe::kExpNumberOfFunctions);
        const std::uint32_t names = u32(exports + pe::kExpAddressOfNames);
        const std::uint32_t ordinals = u32(exports + pe::kExpAddressOfNameOrdinals);
        const std::uint32_t nameCount = u32(exports + pe::kExpNumberOfNames);
        // All three tables are checked whole before the loop, in 64-bit products, so the reads in
        // it need no tests of their own. A table that does not fit means no export names and no
        // refusal.
        if (!fits(names, std::uint64_t{nameCount} * 4, imageSize_) ||
            !fits(ordinals, std::uint64_t{nameCount} * 2, imageSize_) ||
            !fits(functions, std::uint64_t{functionCount} * 4, imageSize_)) {
            return;
        }
        for (std::uint32_t i = 0; i < nameCount; ++i) {
            // Name i leads to entry i of the ordinal table, and that number is the index into the
            // function table. It is held against the function count before it is used.
            const std::uint16_t ordinal = u16(mapped(ordinals + i * 2));
            const auto name = mappedName(u32(mapped(names + i * 4)));
            if (ordinal < functionCount && name) {
                symbols.push_back({u32(mapped(functions + ordinal * 4u)), demangled(std::string(*name))});
            }
        }
    }

    // Works on the file and not on the mapped image, as the symbol table belongs to no section.
    // Anything that does not fit ends the reading or skips the entry without refusing the image.
    void readCoffSymbols(std::vector<DriverImage::Symbol>& symbols) const {
        // The extra 4 bytes are the size field of the string table, which follows the last symbol
        // directly.
        if (symbolTable_ == 0 || symbolCount_ == 0 || symbolCount_ > pe::kMaxSymbols ||
            !fits(symbolTable_, std::uint64_t{symbolCount_} * pe::kSymbolSize + 4, file_.size())) {
            return;
        }
        const std::size_t strings = symbolTable_ + std::size_t{symbolCount_} * pe::kSymbolSize;
        // This size counts its own four bytes, which is why a name offset below 4 is turned down
        // further on.
        const std::uint32_t stringsSize = u32(at(strings));
        if (!fits(strings, stringsSize, file_.size())) {
            return;
        }
        // The step sits in the loop's header so that every continue makes it too. A symbol is
        // followed by its auxiliary records, which are not symbols: one at index 5 with one such
        // record leads to 7.
        for (std::uint32_t i = 0; i < symbolCount_;
             i += 1 + at(symbolTable_ + i * pe::kSymbolSize)[pe::kSymNumberOfAux]) {
            const std::uint8_t* symbol = at(symbolTable_ + i * pe::kSymbolSize);
            // Read as signed because special symbols, undefined, absolute or for debugging, have
            // numbers of 0 and below; only 1 and up name a section.
            const auto sectionNumber = static_cast<std::int16_t>(u16(symbol + pe::kSymSectionNumber));
            const std::uint8_t storage = symbol[pe::kSymStorageClass];
            const bool function = (u16(symbol + pe::kSymType) & 0xF0) == pe::kSymTypeFunction;
            if (!function || sectionNumber < 1 || sectionNumber > sectionCount_ ||
                (storage != pe::kClassExternal && storage != pe::kClassStatic)) {
                continue;
            }
            std::string name;
            // Four zero bytes mean a long name, whose offset into the string table is in the next
            // four. Otherwise the name itself is in the entry, up to eight bytes and without a NUL
            // when it fills them.
            if (u32(symbol) == 0) {
                const std::uint32_t offset = u32(symbol + 4);
                if (offset < 4 || offset >= stringsSize) {
                    continue;
                }
                const char* text = reinterpret_cast<const char*>(at(strings + offset));
                // The table's end bounds the search, in case the last string has no NUL.
                name.assign(text, strnlen(text, stringsSize - offset));
            } else {
                const char* text = reinterpret_cast<const char*>(symbol);
                name.assign(text, strnlen(text, 8));
            }
            // Section numbers count from 1, and the value is an offset within the section. Both
            // describeInto and routine look up a symbol's section before they use it.
            const std::uint32_t rva =
                image_->sections_[static_cast<std::size_t>(sectionNumber - 1)].rva + u32(symbol + pe::kSymValue);
            symbols.push_back({rva, base::escapedText(demangled(name))});
        }
    }

    // The last step that touches the mapping, as it takes away the write access the others needed.
    // Every part of the image gets a protection: headers, sections, the gaps between them and the
    // rest behind the last one.
    base::Result<void> protectSections() {
        auto protect = [&](std::uint32_t rva, std::size_t length, int protection) {
            return mprotect(mapped(rva), length, protection) == 0;
        };
        // Headers read-only; the gaps between sections inaccessible.
        bool ok = protect(0, image_->sections_.front().rva, PROT_READ);
        // Walks upward like readSections did. A first section is there for certain, and since the
        // headers are not empty it starts above 0.
        std::uint32_t end = image_->sections_.front().rva;
        for (const DriverImage::Section& section : image_->sections_) {
            if (section.rva > end) {
                ok = ok && protect(end, section.rva - end, PROT_NONE);
            }
            ok = ok && protect(section.rva, section.span, protectionOf(section.characteristics));
            end = section.rva + section.span;
        }
        if (end < imageSize_) {
            ok = ok && protect(end, imageSize_ - end, PROT_NONE);
        }
        // Once a call has failed the && skips the others, so errno still belongs to the one that
        // failed.
        if (!ok) {
            return base::Error{"could not protect the sections of the driver image " + image_->shownName_ + ": " +
                             std::strerror(errno),
                               STATUS_INSUFFICIENT_RESOURCES};
        }
        return {};
    }

    static int protectionOf(std::uint32_t characteristics) {
        // Code becomes readable as well as executable. No case gives write and execute together,
        // as readSections has refused such sections; one with none of the marks is left
        // inaccessible.
        if ((characteristics & pe::kScnMemExecute) != 0) {
            return PROT_READ | PROT_EXEC;
        }
        if ((characteristics & pe::kScnMemWrite) != 0) {
            return PROT_READ | PROT_WRITE;
        }
        return (characteristics & pe::kScnMemRead) != 0 ? PROT_READ : PROT_NONE;
    }

    struct RawData {
        // An offset in the file, to be used with at() and not with mapped().
        std::uint32_t offset;
        std::uint32_t size;
    };

    std::span<const std::uint8_t> file_;
    // Owned here until run() hands it over, so a mapper that is dropped early releases the
    // half-built image too.
    std::unique_ptr<DriverImage> image_;
    std::uint32_t peOffset_ = 0;
    std::uint16_t sectionCount_ = 0;
    // A file offset, although most other positions in the headers are RVAs.
    std::uint32_t symbolTable_ = 0;
    std::uint32_t symbolCount_ = 0;
    // File offset of the optional header; the checksum field, the directories and the section
    // table are all found from it.
    std::size_t optionalOffset_ = 0;
    std::uint16_t optionalSize_ = 0;
    std::uint32_t sectionAlignment_ = 0;
    std::uint32_t imageSize_ = 0;
    std::uint32_t headersSize_ = 0;
    std::uint32_t entryRva_ = 0;
    std::uint32_t directoryCount_ = 0;
    std::size_t sectionTable_ = 0;
    std::vector<RawData> raw_;
    // RVAs of the address table slots that bindModule has filled, for checkAddressTableBound to
    // compare with.
    std::vector<std::uint64_t> boundSlots_;
};

base::Result<std::unique_ptr<DriverImage>> DriverImage::map(std::span<const std::uint8_t> file,
                                                            const std::string& shownName) {
    // The mapper is a temporary that lasts until the result has been moved out, which is as long
    // as it needs the view of the file.
    return ImageMapper(file, shownName).run();
}

namespace {

// load gives each failure a text of its own, while mapSymbols treats everything but kRead as no
// map.
enum class FileRead { kRead, kCannotOpen, kTooLarge, kCannotRead };

// The whole of a file of at most LIMIT bytes, with the system's own calls: a
// file stream would link the C++ library's locales into chgr, whose every
// run then maps their pages for nothing.
FileRead readWholeFile(const char* path, std::uint64_t limit, std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileRead::kCannotOpen;
    FileRead result = FileRead::kRead;
    bytes.clear();
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; nothing is lost and the call is made
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = FileRead::kCannotRead;
            break;
        }
        if (got == 0) break;
        // Tested before the insert, so the buffer does not grow past the limit. A file of exactly
        // that size still passes; after a refusal the bytes hold only a part.
        if (bytes.size() + static_cast<std::size_t>(got) > limit) {
            result = FileRead::kTooLarge;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // close may change errno, and the caller should find the value that the read left.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

}  // namespace

// Differs from map() in where the bytes come from and in the linker map it adds: names from such a
// file are had only by an image loaded from a path.
base::Result<std::unique_ptr<DriverImage>> DriverImage::load(const std::string& path) {
    const std::string shown = base::shownText(path);
    std::vector<std::uint8_t> bytes;
    switch (readWholeFile(path.c_str(), pe::kMaxImageSize, bytes)) {
    case FileRead::kRead:
        break;
    case FileRead::kCannotOpen:
        return base::Error{"could not open the driver image " + shown + ": " + std::strerror(errno) +
                               "; name an x64 chgrmc.sys from the build (driver/x64-lld or driver/x64-mingw)",
                           STATUS_INVALID_PARAMETER};
    case FileRead::kTooLarge:
        return base::Error{"the driver image " + shown + " is larger than 64 MiB; name an x64 chgrmc.sys from the build",
                           STATUS_INVALID_PARAMETER};
    case FileRead::kCannotRead:
        return base::Error{"could not read the driver image " + shown, STATUS_INVALID_PARAMETER};
    }
    auto mapped = map(bytes, shown);
    // For chgrmc.sys this looks for chgrmc.map in the same directory. The result is not tested,
    // because a missing map only leaves fewer names.
    if (mapped) {
        mapped.value()->readLinkerMap(std::filesystem::path(path).replace_extension(".map"));
    }
    return mapped;
}

namespace {

// A routine's own name from a map line's symbol text: "void __cdecl
// TranslateElementStatus(unsigned char const *, ...)" and
// "TranslateElementStatus(unsigned char const*, ...)" both give
// "TranslateElementStatus".
std::string routineName(std::string_view symbol) {
    // The parameter list is cut first, since it may hold spaces; the last space left then
    // separates the return type and calling convention from the name. Without a parenthesis the
    // whole text is searched.
    const std::size_t open = symbol.find('(');
    std::string_view head = symbol.substr(0, open);
    const std::size_t space = head.find_last_of(' ');
    if (space != std::string_view::npos) {
        head.remove_prefix(space + 1);
    }
    return std::string(head);
}

// One symbol of a linker map, as lld-link's /lldmap writes it (RVA, size,
// alignment, then the name indented under its input section) or GNU ld's -Map
// (the address alone, then the name). Section and input lines, and GNU ld's
// assignments, give nothing.
std::optional<std::pair<std::uint64_t, std::string>> mapSymbol(std::string_view line) {
    // Takes digits with or without "0x", in lower case only. More than 16 would not fit 64 bits;
    // any other character makes the line something other than a symbol.
    auto hexNumber = [](std::string_view text, std::uint64_t& value) {
        if (text.rfind("0x", 0) == 0) {
            text.remove_prefix(2);
        }
        value = 0;
        if (text.empty() || text.size() > 16) {
            return false;
        }
        for (char c : text) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) {
                return false;
            }
            value = value << 4 | static_cast<std::uint64_t>(digit);
        }
        return true;
    };
    // Cuts the next word off the front of TEXT, so calls one after another walk along the line.
    // The word is a view into the line, and an empty one means the line has ended.
    auto nextWord = [](std::string_view& text) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            text = {};
            return std::string_view{};
        }
        text.remove_prefix(start);
        const std::size_t end = std::min(text.find(' '), text.size());
        std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        return word;
    };
    std::uint64_t address = 0;
    std::string_view rest = line;
    // GNU ld leaves the section column blank before a symbol's address, so the indent together
    // with "0x" tells such a line from a section's.
    if (line.rfind("                0x", 0) == 0) {  // GNU ld
        if (!hexNumber(nextWord(rest), address)) {
            return std::nullopt;
        }
    } else {  // lld-link: RVA, size, alignment, then the name
        std::uint64_t size = 0;
        // Each call moves rest onward, so the left-to-right order of the || matches the columns.
        // The size is parsed only to test the line's shape, and of the alignment only its presence
        // counts.
        if (!hexNumber(nextWord(rest), address) || !hexNumber(nextWord(rest), size) || nextWord(rest).empty()) {
            return std::nullopt;
        }
        if (rest.rfind("                 ", 0) != 0) {  // a section or input line
            return std::nullopt;
        }
    }
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(start);
    // Leaves out assignments, lines of input sections such as "file.o:(.text)", section names,
    // patterns and names with a leading underscore. rest holds at least one character here, so
    // rest[0] can be read.
    if (rest.find('=') != std::string_view::npos || rest.find(":(") != std::string_view::npos || rest[0] == '.' ||
        rest[0] == '*' || rest[0] == '_') {
        return std::nullopt;
    }
    std::string name = routineName(rest);
    if (name.empty()) {
        return std::nullopt;
    }
    return std::make_pair(address, std::move(name));
}

}  // namespace

namespace {

using MapSymbols = std::vector<std::pair<std::uint64_t, std::string>>;

// A linker map beside an image is a few hundred KiB; anything far larger is
// not the map of a driver, and is left unread.
constexpr std::uint64_t kMaxLinkerMapSize = 64u << 20;

// A map's symbols, read once per version of the file: a test run or a
// fuzzer loads the same image thousands of times.
std::shared_ptr<const MapSymbols> mapSymbols(const std::filesystem::path& mapPath) {
    // Size and time of writing stand for the version of the file; symbols stays null until a read
    // has succeeded.
    struct Parsed {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type written{};
        std::shared_ptr<const MapSymbols> symbols;
    };
    // Guards parsed. It is held while a file is read as well, so a second thread asking for the
    // same map waits and then finds it ready.
    static std::mutex mutex;
    static std::map<std::string, Parsed> parsed;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(mapPath, error);
    const auto written = std::filesystem::last_write_time(mapPath, error);
    if (error) {
        return nullptr;
    }
    std::lock_guard lock(mutex);
    // A path seen for the first time gets an empty entry, whose null symbols send it on to the
    // read. After a failed read the entry stays as it was, and the next call tries again.
    Parsed& entry = parsed[mapPath.string()];
    if (entry.symbols != nullptr && entry.size == size && entry.written == written) {
        return entry.symbols;
    }
    std::vector<std::uint8_t> bytes;
    if (readWholeFile(mapPath.c_str(), kMaxLinkerMapSize, bytes) != FileRead::kRead) {
        return nullptr;
    }
    auto symbols = std::make_shared<MapSymbols>();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty() && symbols->size() < pe::kMaxSymbols) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack its newline; everything left is then taken and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (auto symbol = mapSymbol(line)) {
            symbols->push_back(std::move(*symbol));
        }
    }
    // Replaces what an older version of the file gave. Callers that still hold that list keep it
    // alive through their own shared pointer.
    entry = Parsed{size, written, symbols};
    return symbols;
}

}  // namespace

// Merges a linker map's names into symbols_. It needs the sections, the size and the preferred
// base, so the image has to be mapped already.
void DriverImage::readLinkerMap(const std::filesystem::path& mapPath) {
    const std::shared_ptr<const MapSymbols> symbols = mapSymbols(mapPath);
    if (symbols == nullptr) {
        return;
    }
    std::vector<Symbol> found;
    // With a preferred base of 0x140000000, GNU ld's 0x140001010 and lld-link's 0x1010 both give
    // RVA 0x1010.
    for (const auto& [address, name] : *symbols) {
        // lld-link writes RVAs, GNU ld addresses at the preferred base.
        const std::uint64_t rva = address >= preferredBase_ ? address - preferredBase_ : address;
        // The size test comes before the cast, so a large address cannot be cut down to a small
        // RVA that happens to hit a section.
        const Section* section = rva < size_ ? sectionAt(static_cast<std::uint32_t>(rva)) : nullptr;
        if (section != nullptr && (section->characteristics & pe::kScnMemExecute) != 0) {
            found.push_back({static_cast<std::uint32_t>(rva), base::escapedText(name)});
        }
    }
    // Put behind the names already there, so that after the stable sort and the backward unique
    // the map's name wins at an address that has both. The list is sorted again because
    // describeInto depends on it.
    symbols_.insert(symbols_.end(), found.begin(), found.end());
    std::stable_sort(symbols_.begin(), symbols_.end(), [](const auto& a, const auto& b) { return a.rva < b.rva; });
    auto last =
        std::unique(symbols_.rbegin(), symbols_.rend(), [](const auto& a, const auto& b) { return a.rva == b.rva; });
    symbols_.erase(symbols_.begin(), last.base());
}

// Finds a routine by its exact name. Names in data or in a discarded section are passed over, so
// one from INIT is found before discardInitialization and not after. If several addresses share
// the name, the lowest that qualifies is taken.
const void* DriverImage::routine(std::string_view name) const {
    for (const Symbol& symbol : symbols_) {
        if (symbol.name == name && isResidentCode(reinterpret_cast<const void*>(base_ + symbol.rva))) {
            return reinterpret_cast<const void*>(base_ + symbol.rva);
        }
    }
    return nullptr;
}

DriverImage::~DriverImage() {
    // The slot is cleared before the memory goes, so a fault that comes later is not matched
    // against an image that no longer exists.
    if (registrySlot_ >= 0) {
        registry[static_cast<std::size_t>(registrySlot_)].store(nullptr, std::memory_order_release);
    }
    // base_ is still 0 when the image was refused before mapSections got its memory.
    if (base_ != 0) {
        munmap(reinterpret_cast<void*>(base_), size_);
    }
}

// readSections has made sure that this lies in an executable section. That section may be INIT, so
// the address must not be called after discardInitialization.
DRIVER_INITIALIZE DriverImage::entryPoint() const { return reinterpret_cast<DRIVER_INITIALIZE>(base_ + entryRva_); }

// Stands in for the platform's freeing of INIT by taking away all access, so a later touch faults
// at once and reportDiscardedTouch can name it. Any section marked discardable is treated alike,
// whatever its name. To be called once DriverEntry has returned.
void DriverImage::discardInitialization() {
    for (Section& section : sections_) {
        if (section.name == "INIT" || (section.characteristics & pe::kScnMemDiscardable) != 0) {
            // Failure leaves the section as it was: the platform's discarding
            // is a saving, and the report then has nothing to catch.
            section.discarded = mprotect(reinterpret_cast<void*>(base_ + section.rva), section.span, PROT_NONE) == 0;
        }
    }
}

// Goes by the rounded span, so the padding behind a section's data belongs to it. The headers and
// the gaps between sections belong to none and give null.
const DriverImage::Section* DriverImage::sectionAt(std::uint32_t rva) const {
    for (const Section& section : sections_) {
        if (rva >= section.rva && rva - section.rva < section.span) {
            return &section;
        }
    }
    return nullptr;
}

// Tells whether an address may still be called after load. Null and addresses of the host fall
// outside the range and give false; an address in INIT changes from true to false when its section
// is discarded.
bool DriverImage::isResidentCode(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (at < base_ || at - base_ >= size_) {
        return false;
    }
    const Section* section = sectionAt(static_cast<std::uint32_t>(at - base_));
    return section != nullptr && !section->discarded && (section->characteristics & pe::kScnMemExecute) != 0;
}

// Writes, for example, "TranslateElementStatus+0x12 (.text, RVA 0x1012, at 0x7f0000001012)". It
// allocates nothing because the signal handler calls it. The address has to lie inside the image,
// as its offset is cut to 32 bits.
std::size_t DriverImage::describeInto(std::uintptr_t address, char* out, std::size_t room) const {
    Line line;
    const auto rva = static_cast<std::uint32_t>(address - base_);
    const Section* section = sectionAt(rva);
    // The nearest name at or before the address, within the same section.
    const Symbol* nearest = nullptr;
    // The symbols ascend, so the last one accepted before the break is the nearest. One from an
    // earlier section is not taken, as its distance would say nothing about this address.
    for (const Symbol& symbol : symbols_) {
        if (symbol.rva > rva) {
            break;
        }
        if (section != nullptr && sectionAt(symbol.rva) == section) {
            nearest = &symbol;
        }
    }
    if (nearest != nullptr) {
        line.add(nearest->name);
        line.add("+");
        line.addHex(rva - nearest->rva);
        line.add(" ");
    }
    line.add("(");
    // An address without a section is shown as "headers", which takes in the gaps between sections
    // too.
    line.add(section != nullptr ? section->name.c_str() : "headers");
    line.add(", RVA ");
    line.addHex(rva);
    line.add(", at ");
    line.addHex(address);
    line.add(")");
    // Cut to the caller's room and written without a NUL; only the returned length tells where the
    // text ends.
    const std::size_t length = std::min(line.length, room);
    std::memcpy(out, line.text, length);
    return length;
}

std::string DriverImage::describe(std::uintptr_t address) const {
    // As large as the buffer in Line, so nothing more is cut off here.
    char text[1024];
    return std::string(text, describeInto(address, text, sizeof text));
}

}  // namespace host
