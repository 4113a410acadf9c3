// Starts the miniport through the host on a simulated library kept in a
// temporary state file, and speaks the platform's requests to it.
#pragma once

#include <gtest/gtest.h>
#include <miniport.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/class_driver.h"
#include "sim/library.h"

namespace e2e {

// Runs a test against a simulated library whose state lives in a JSON file in its own temporary
// directory. SetUp prepares the directory and loads the driver but opens nothing, so a test may
// call writeState first; start then opens the library and starts the device on it. The request
// helpers go through changer and therefore need start to have succeeded. They build the platform's
// records and send them with deviceControl, while stateFile and cartridgeAt read the file from
// disk, so a test can compare what the miniport reports with what the library stored.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool is shared by the whole process; starting from zero makes the count checked in
        // TearDown belong to this test.
        host::Pool::instance().reset();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test and process id together keep parallel runs out of one another's directories.
        std::string name = std::string("chgr-e2e-") + info->test_suite_name() + "-" + info->name() + "-" +
                           std::to_string(::getpid());
        // Parameterized tests have a slash in their names, which would otherwise split the
        // directory name into nested paths.
        for (char& c : name) c = c == '/' ? '_' : c;
        directory_ = std::filesystem::temp_directory_path() / name;
        // A leftover state file would be opened by start in place of the default library.
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        statePath = directory_ / "library.json";
        auto loaded = host::ClassDriver::load();
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        driver = std::move(loaded).value();
    }

    void TearDown() override {
        // The device was started on a reference to the library, so it goes first. Both must be
        // gone before the pool check, or blocks still held by a running device would count as
        // leaks.
        changer.reset();
        library.reset();
        EXPECT_EQ(host::Pool::instance().outstanding(), 0u);
        host::Pool::instance().reset();
        std::filesystem::remove_all(directory_);
    }

    // Writes a state file for the library to open; without one it starts as the default library.
    void writeState(const std::string& text) {
        // The stream closes when the function returns, so the text is complete on disk before
        // start opens it.
        std::ofstream out(statePath, std::ios::trunc);
        out << text;
    }

    void start(sim::OpenOptions options = {}) {
        auto opened = sim::Library::open(statePath, options);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        library = std::move(opened).value();
        changer = driver->startDevice(*library);
        ASSERT_EQ(changer->startStatus(), STATUS_SUCCESS) << host::formatStatus(changer->startStatus());
    }

    // A view into the running device's own data, not a copy: it is valid while changer lives, and
    // a write through it would change what the miniport sees.
    CHANGER_MINIPORT_DATA& data() { return *reinterpret_cast<CHANGER_MINIPORT_DATA*>(changer->driverData().data()); }

    nlohmann::json stateFile() const {
        std::ifstream in(statePath);
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }

    // The state file's cartridge at a device address, or null.
    nlohmann::json cartridgeAt(std::uint16_t address) const {
        // The named copy keeps the array alive for the loop; iterating straight over the temporary
        // from stateFile() would leave the range dangling.
        const nlohmann::json state = stateFile();
        for (const auto& c : state["cartridges"]) {
            if (c["at"] == address) return c;
        }
        return nullptr;
    }

    // The entries stay empty unless the status is success, so check the status before indexing
    // them.
    struct Inventory {
        NTSTATUS status = 0;
        std::vector<CHANGER_ELEMENT_STATUS_EX> entries;
    };

    Inventory inventory(ELEMENT_TYPE type, ULONG first, ULONG count, bool labels = true) {
        CHANGER_READ_ELEMENT_STATUS request{};
        request.ElementList.Element.ElementType = type;
        request.ElementList.Element.ElementAddress = first;
        request.ElementList.NumberOfElements = count;
        request.VolumeTagInfo = labels ? TRUE : FALSE;
        // The room is exactly count extended records, for example 312 bytes for two at 156 bytes;
        // with less, the miniport answers in the short form.
        const auto result = changer->deviceControl(IOCTL_CHANGER_GET_ELEMENT_STATUS, request,
                                                   static_cast<ULONG>(count * sizeof(CHANGER_ELEMENT_STATUS_EX)));
        Inventory out;
        out.status = result.status;
        if (result.status == STATUS_SUCCESS) {
            EXPECT_EQ(result.information, count * sizeof(CHANGER_ELEMENT_STATUS_EX));
            // Resizing zeroes the records, so if the output were shorter than expected the rest
            // would read as zeros, and the copy is bounded by what came.
            out.entries.resize(count);
            std::memcpy(out.entries.data(), result.output.data(),
                        std::min<std::size_t>(result.output.size(), count * sizeof(CHANGER_ELEMENT_STATUS_EX)));
        }
        return out;
    }

    NTSTATUS move(CHANGER_ELEMENT source, CHANGER_ELEMENT destination) {
        CHANGER_MOVE_MEDIUM request{};
        request.Transport = {ChangerTransport, 0};
        request.Source = source;
        request.Destination = destination;
        return changer->deviceControl(IOCTL_CHANGER_MOVE_MEDIUM, request, sizeof request).status;
    }

    // The cartridge at source goes to first, and the one that was in first goes to second; passing
    // the source again as second swaps the two.
    NTSTATUS exchange(CHANGER_ELEMENT source, CHANGER_ELEMENT first, CHANGER_ELEMENT second) {
        CHANGER_EXCHANGE_MEDIUM request{};
        request.Transport = {ChangerTransport, 0};
        request.Source = source;
        request.Destination1 = first;
        request.Destination2 = second;
        return changer->deviceControl(IOCTL_CHANGER_EXCHANGE_MEDIUM, request, sizeof request).status;
    }

    NTSTATUS access(ULONG port, ULONG control) {
        CHANGER_SET_ACCESS request{};
        request.Element = {ChangerIEPort, port};
        request.Control = control;
        return changer->deviceControl(IOCTL_CHANGER_SET_ACCESS, request, sizeof request).status;
    }

    NTSTATUS initialize(ELEMENT_TYPE type = AllElements, ULONG first = 0, ULONG count = 0, bool scan = true) {
        CHANGER_INITIALIZE_ELEMENT_STATUS request{};
        request.ElementList.Element = {type, first};
        request.ElementList.NumberOfElements = count;
        request.BarCodeScan = scan ? TRUE : FALSE;
        return changer->deviceControl(IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, request, sizeof request).status;
    }

    // The fields are fixed width and padded with blanks or zeros, without a promised terminator; a
    // blank field gives an empty string.
    static std::string text(const UCHAR* bytes, std::size_t n) {
        std::string s(reinterpret_cast<const char*>(bytes), n);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
        return s;
    }
    // In a SCSI volume tag the identifier takes the first 32 bytes; the sequence number behind it
    // is not part of the label.
    static std::string label(const CHANGER_ELEMENT_STATUS_EX& e) { return text(e.PrimaryVolumeID, 32); }

    std::filesystem::path statePath;
    std::unique_ptr<host::ClassDriver> driver;
    std::unique_ptr<sim::Library> library;
    std::unique_ptr<host::ChangerDevice> changer;

private:
    std::filesystem::path directory_;
};

}  // namespace e2e
