#include "devices/transport.h"

#include <sys/stat.h>

#include <string>

#include "devices/masked_url.h"
#include "devices/sg_device.h"
#if CHGR_HAVE_ISCSI
#include "devices/iscsi_device.h"
#endif

namespace devices {

bool isIscsiName(std::string_view name) { return name.starts_with("iscsi://"); }

// stat follows symbolic links as open does, so udev's stable names and
// /dev/changer count as the node they point to.
bool namesCharacterDevice(std::string_view name) {
    struct stat info {};
    return ::stat(std::string(name).c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

bool isTransportName(std::string_view name) { return isIscsiName(name) || namesCharacterDevice(name); }

namespace {

base::Result<std::unique_ptr<TransportDevice>> openIscsi(std::string_view url, const TransportOptions& options) {
#if CHGR_HAVE_ISCSI
    IscsiSettings settings;
    if (!options.initiator.empty()) settings.initiator = options.initiator;
    if (options.chapPasswordSource == TransportOptions::PasswordSource::Environment) {
        settings.environmentPassword = options.chapPassword;
    } else {
        settings.chapPassword = options.chapPassword;
    }
    settings.connectTimeout = std::chrono::seconds(options.connectTimeoutSeconds);
    settings.inquiryAtConnect = options.inquiryAtConnect;
    auto device = IscsiDevice::connect(url, std::move(settings));
    if (!device) return device.error();
    return std::unique_ptr<TransportDevice>(std::move(device).value());
#else
    (void)options;
    return base::Error{maskIscsiUrl(url) + ": this build has no iSCSI support; install libiscsi-dev and rebuild"};
#endif
}

}  // namespace

base::Result<std::unique_ptr<TransportDevice>> openTransport(std::string_view name, const TransportOptions& options) {
    if (isIscsiName(name)) return openIscsi(name, options);
    // Any other name is a node: /dev/sgN, the changer driver's /dev/schN, or
    // a link to one. SgDevice::open says what a node that cannot serve is.
    auto device = SgDevice::open(name);
    if (!device) return device.error();
    return std::unique_ptr<TransportDevice>(std::move(device).value());
}

}  // namespace devices
