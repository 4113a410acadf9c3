#include "devices/transport.h"

#include <cstdlib>

#include "devices/masked_url.h"
#include "devices/sg_device.h"
#if CHGR_HAVE_ISCSI
#include "devices/iscsi_device.h"
#endif

namespace devices {

// Looks at the prefix only and opens nothing. Keep the prefixes in step with openTransport().
bool isTransportName(std::string_view name) {
    return name.starts_with("iscsi://") || name.starts_with("/dev/sg");
}

namespace {

host::Result<std::unique_ptr<TransportDevice>> openIscsi(std::string_view url, const TransportOptions& options) {
#if CHGR_HAVE_ISCSI
    IscsiSettings settings;
    // The option wins over CHGR_INITIATOR; an empty value of either counts as not given, and then
    // the default in IscsiSettings stays.
    if (!options.initiator.empty()) {
        settings.initiator = options.initiator;
    } else if (const char* fromEnvironment = std::getenv("CHGR_INITIATOR"); fromEnvironment && *fromEnvironment) {
        settings.initiator = fromEnvironment;
    }
    settings.chapPassword = options.chapPassword;
    settings.connectTimeout = std::chrono::seconds(options.connectTimeoutSeconds);
    auto device = IscsiDevice::connect(url, std::move(settings));
    if (!device) return device.error();
    return std::unique_ptr<TransportDevice>(std::move(device).value());
#else
    (void)options;
    // The URL may carry a password, so it is masked before it enters the message.
    return host::Error{maskIscsiUrl(url) + ": this build has no iSCSI support; install libiscsi-dev and rebuild"};
#endif
}

}  // namespace

host::Result<std::unique_ptr<TransportDevice>> openTransport(std::string_view name, const TransportOptions& options) {
    if (name.starts_with("iscsi://")) return openIscsi(name, options);
    if (name.starts_with("/dev/sg")) {
        auto device = SgDevice::open(name);
        if (!device) return device.error();
        return std::unique_ptr<TransportDevice>(std::move(device).value());
    }
    return host::Error{maskIscsiUrl(name) +
                       ": not a device name; use iscsi://[USER@]HOST[:PORT]/TARGET-IQN/LUN or /dev/sgN"};
}

}  // namespace devices
