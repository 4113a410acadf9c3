// chgr's reading of every element type in one request, against the simulated
// library with its answer to that request edited on the way: an answer that
// holds an element twice, or out of its type's order, or one that was not
// asked for, is refused in one line instead of printed as the library's.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "changer.h"
#include "host/class_driver.h"
#include "inventory.h"
#include "scsi/commands.h"
#include "sim/library.h"

namespace chgr_test {
namespace {

using chgr::Changer;
using chgr::InventoryOptions;
using chgr::readElements;
using chgr::TraceRecorder;

// An element descriptor of a READ ELEMENT STATUS answer: its page's type
// code and where its two address bytes are.
struct Descriptor {
    std::uint8_t type;
    std::size_t at;
    unsigned address(std::span<const std::uint8_t> data) const { return data[at] << 8 | data[at + 1]; }
    void setAddress(std::span<std::uint8_t> data, unsigned address) const {
        data[at] = static_cast<std::uint8_t>(address >> 8);
        data[at + 1] = static_cast<std::uint8_t>(address);
    }
};

// The descriptors of an answer, page by page (8-byte header, then pages of
// an 8-byte header and descriptors of the page's length).
std::vector<Descriptor> descriptorsOf(std::span<const std::uint8_t> data) {
    std::vector<Descriptor> found;
    if (data.size() < 8) return found;
    const std::size_t end = std::min<std::size_t>(data.size(), 8u + (data[5] << 16 | data[6] << 8 | data[7]));
    std::size_t page = 8;
    while (page + 8 <= end) {
        const std::size_t length = data[page + 2] << 8 | data[page + 3];
        const std::size_t bytes = data[page + 5] << 16 | data[page + 6] << 8 | data[page + 7];
        if (length == 0) break;
        for (std::size_t d = page + 8; d + length <= std::min(end, page + 8 + bytes); d += length) {
            found.push_back({data[page], d});
        }
        page += 8 + bytes;
    }
    return found;
}

using Edit = std::function<void(std::span<std::uint8_t> data, const std::vector<Descriptor>& descriptors)>;

// The simulated library, whose answers to READ ELEMENT STATUS for every
// element type (type code 0) with room for whole descriptors pass `edit`.
class EditedAnswers : public base::ScsiDevice {
public:
    EditedAnswers(std::unique_ptr<sim::Library> library, Edit edit)
        : library_(std::move(library)), edit_(std::move(edit)) {}

    base::ScsiReply execute(const base::ScsiCommand& command) override {
        base::ScsiReply reply = library_->execute(command);
        const bool everyType = command.cdb.size() >= 2 && command.cdb[0] == scsi::kReadElementStatus &&
                               (command.cdb[1] & 0x0F) == 0;
        if (everyType && reply.status == base::kScsiGood && edit_) {
            const auto data = command.data.first(reply.bytesMoved);
            const auto descriptors = descriptorsOf(data);
            if (descriptors.size() > 1) edit_(data, descriptors);  // the size probe holds none
        }
        return reply;
    }
    std::string describe() const override { return "edited " + library_->describe(); }

private:
    std::unique_ptr<sim::Library> library_;
    Edit edit_;
};

// The n-th descriptor (0-based) of the page of type code `type`.
const Descriptor& nth(const std::vector<Descriptor>& descriptors, std::uint8_t type, std::size_t n) {
    std::size_t seen = 0;
    for (const Descriptor& d : descriptors) {
        if (d.type == type && seen++ == n) return d;
    }
    ADD_FAILURE() << "no descriptor " << n << " of type " << int{type};
    return descriptors.front();
}

constexpr std::uint8_t kSlotPage = 2;
constexpr std::uint8_t kDrivePage = 4;

class AllElementsTest : public ::testing::Test {
protected:
    void SetUp() override { host::Pool::instance().reset(); }
    void TearDown() override {
        changer.reset();
        device.reset();
        driver.reset();
        EXPECT_EQ(host::Pool::instance().outstanding(), 0u);
        host::Pool::instance().reset();
    }

    // readElements for every element of every type of a library edited so.
    base::Result<std::vector<CHANGER_ELEMENT_STATUS_EX>> readAll(Edit edit) {
        auto library = sim::Library::inMemory(sim::defaultShape());
        EXPECT_TRUE(library.ok()) << library.error().message;
        auto loaded = host::ClassDriver::load();
        EXPECT_TRUE(loaded.ok()) << loaded.error().message;
        driver = std::move(loaded).value();
        device = std::make_unique<EditedAnswers>(std::move(library).value(), std::move(edit));
        changer = driver->startDevice(*device);
        EXPECT_EQ(changer->startStatus(), STATUS_SUCCESS) << host::formatStatus(changer->startStatus());
        Changer tool(*changer, recorder);
        auto params = tool.parameters();
        EXPECT_TRUE(params.ok()) << params.error().message;
        if (!params) return params.error();
        total = 1u + params->NumberStorageElements + params->NumberIEElements + params->NumberDataTransferElements;
        return readElements(tool, *params, AllElements, 0, total, InventoryOptions{.labels = true});
    }

    std::unique_ptr<host::ClassDriver> driver;
    std::unique_ptr<EditedAnswers> device;
    std::unique_ptr<host::ChangerDevice> changer;
    TraceRecorder recorder;
    ULONG total = 0;
};

TEST_F(AllElementsTest, AnAnswerAsTheLibraryGaveItIsReadWhole) {
    auto entries = readAll({});
    ASSERT_TRUE(entries.ok()) << entries.error().message;
    EXPECT_EQ(entries->size(), total);
}

TEST_F(AllElementsTest, RepeatedOrStrayEntriesAreRefusedInOneLine) {
    struct Case {
        const char* name;
        Edit edit;
    };
    const Case cases[] = {
        {"the second slot answered as the first",
         [](std::span<std::uint8_t> data, const std::vector<Descriptor>& d) {
             nth(d, kSlotPage, 1).setAddress(data, nth(d, kSlotPage, 0).address(data));
         }},
        {"the last slot answered as the first",
         [](std::span<std::uint8_t> data, const std::vector<Descriptor>& d) {
             nth(d, kSlotPage, 39).setAddress(data, nth(d, kSlotPage, 0).address(data));
         }},
        {"two slots answered in falling order",
         [](std::span<std::uint8_t> data, const std::vector<Descriptor>& d) {
             const unsigned first = nth(d, kSlotPage, 0).address(data);
             nth(d, kSlotPage, 0).setAddress(data, nth(d, kSlotPage, 1).address(data));
             nth(d, kSlotPage, 1).setAddress(data, first);
         }},
        {"a drive answered as the other drive",
         [](std::span<std::uint8_t> data, const std::vector<Descriptor>& d) {
             nth(d, kDrivePage, 0).setAddress(data, nth(d, kDrivePage, 1).address(data));
         }},
        {"a slot answered in the drives' page",
         [](std::span<std::uint8_t> data, const std::vector<Descriptor>& d) {
             nth(d, kDrivePage, 1).setAddress(data, nth(d, kSlotPage, 5).address(data));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto entries = readAll(c.edit);
        if (entries.ok()) {
            ADD_FAILURE() << "printed " << entries->size() << " entries as the library's";
            continue;
        }
        const std::string& message = entries.error().message;
        EXPECT_NE(message.find("not asked for, or one element twice"), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace chgr_test
