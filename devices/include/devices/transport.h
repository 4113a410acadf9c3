// Opening a real library by name: an iSCSI URL (libiscsi) or a character
// device that answers SG_IO (/dev/sgN, the Linux changer driver's /dev/schN,
// or a link to one such as udev's /dev/tape/by-id/... and mtx's
// /dev/changer). The tool's -f option hands its argument here when
// isTransportName() says it is one of these.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/scsi_device.h"

namespace devices {

// The initiator name used when neither the caller nor CHGR_INITIATOR gives one.
inline constexpr std::string_view kDefaultInitiator = "iqn.2026-12.org.chgr:initiator";

// Devices read no environment: the tool reads $CHGR_INITIATOR and
// $CHGR_ISCSI_PASSWORD at its edge and passes them here.
struct TransportOptions {
    // Where chapPassword came from, for the refusal that names it.
    enum class PasswordSource { Given, Environment };

    // iSCSI initiator name (--initiator, else $CHGR_INITIATOR); empty: kDefaultInitiator.
    std::string initiator;
    // CHAP password when the URL names a user but no password. Never printed.
    std::optional<std::string> chapPassword;
    PasswordSource chapPasswordSource = PasswordSource::Given;
    // Bound on TCP connect plus login, in seconds.
    unsigned connectTimeoutSeconds = 5;
    // iSCSI: check the LUN with an INQUIRY of its own at connect. A caller
    // whose first commands include a standard INQUIRY (the miniport's start)
    // turns it off and asks unsuitable() after them, saving the command.
    bool inquiryAtConnect = true;
};

// A connected device that can say, in one line, why its last command ended
// unreachable (naming the portal or the node, never a secret).
class TransportDevice : public base::ScsiDevice {
public:
    virtual std::string lastError() const = 0;
    // Why the device is not a medium changer that can be used, in one line,
    // as far as its answers so far tell (a missing LUN, another device
    // type); empty when nothing says so.
    virtual std::string unsuitable() const { return {}; }
};

// True for "iscsi://..." and for a path that resolves, through symbolic
// links, to a character device.
bool isIscsiName(std::string_view name);
bool namesCharacterDevice(std::string_view name);
bool isTransportName(std::string_view name);

// Connects (iSCSI: TCP connect, login, LUN check) or opens any other name as
// a node (SG: version and device type check). The error is one line, with any password masked.
base::Result<std::unique_ptr<TransportDevice>> openTransport(std::string_view name,
                                                             const TransportOptions& options = {});

}  // namespace devices
