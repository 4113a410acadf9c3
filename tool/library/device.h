// Naming and opening the library: -f DEVICE, else $CHANGER, else $TAPE, else
// /dev/changer when it exists (the order mtx uses), else the default
// simulated library kept in the user's state directory, which every run that
// uses it announces on standard error. A name is an iSCSI URL, sim:PATH, a
// path that resolves to a character device (opened through SG_IO), or a
// regular file holding a simulated library's state. Opening starts the
// miniport on the device through the host's class driver.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "changer.h"
#include "host/class_driver.h"
#include "base/result.h"
#include "base/scsi_device.h"

namespace sim {
class Library;
}

namespace chgr {

struct DeviceChoice {
    std::string name;    // as given, or "sim:PATH" for the default library
    std::string origin;  // "-f", "CHANGER", "TAPE", "/dev/changer" or "default"
    bool isDefault = false;
    std::optional<std::string> initiator;  // iSCSI initiator name, when given
};

base::Result<DeviceChoice> chooseDevice(const std::optional<std::string>& flag);

// $XDG_STATE_HOME/chgr/library.json, else ~/.local/state/chgr/library.json;
// the directory is created when missing.
base::Result<std::filesystem::path> defaultStateFile();

// "sim:PATH" -> PATH.
std::optional<std::filesystem::path> simulatedPath(const std::string& name);

// A device opened but not started: the simulated library's own commands work
// on it as it is, so that starting the miniport (which takes any queued unit
// attention) is left to the first command that needs the changer.
struct OpenedDevice {
    std::string name;
    std::unique_ptr<base::ScsiDevice> device;
    sim::Library* simulated = nullptr;  // device, when it is a simulated library
    // iSCSI and SG: the transport's line for its last unreachable or timed-out command.
    Changer::TransportError transportError;
    // iSCSI and SG: why the device is no usable medium changer, as its
    // answers to the start tell (empty: nothing against it).
    std::function<std::string()> unsuitable;
};

// What a library's name leads to, read the same way by every command: a
// simulated library's state file (sim:PATH, or the path of a regular file
// that holds one), or a real library behind a transport. A name that leads
// to neither, or to a simulated library that is not there, fails in one line.
struct ResolvedDevice {
    enum class Kind { Simulated, Transport };
    Kind kind = Kind::Simulated;
    std::filesystem::path stateFile;  // Simulated only
};
base::Result<ResolvedDevice> resolveDevice(const DeviceChoice& choice);

base::Result<OpenedDevice> openDevice(const DeviceChoice& choice);

class Library {
public:
    // Starts the miniport on an opened device. A device that does not start
    // is answered with a Library whose started() is false, so its sense
    // report can still be taken.
    // `miniportImage`: the driver image to run the miniport from; empty for
    // the one linked in (or $CHGR_MINIPORT_IMAGE's).
    static base::Result<std::unique_ptr<Library>> start(OpenedDevice opened, bool trace,
                                                        const std::string& miniportImage = "");
    ~Library();

    bool started() const;
    NTSTATUS startStatus() const;
    // Why the device did not start, in one line.
    std::string startFailure() const;
    TraceRecorder& recorder() { return *recorder_; }
    Changer& changer() { return *changer_; }
    sim::Library* simulated() { return simulated_; }
    const std::string& name() const { return name_; }

private:
    Library() = default;

    std::string name_;
    std::unique_ptr<base::ScsiDevice> device_;
    sim::Library* simulated_ = nullptr;  // device_, when it is a simulated library
    std::unique_ptr<TraceRecorder> recorder_;
    std::unique_ptr<host::ClassDriver> driver_;
    std::unique_ptr<host::ChangerDevice> changerDevice_;
    std::unique_ptr<Changer> changer_;
};

}  // namespace chgr
