// The compiled-in version of this build, shared by both systems.
#include "platform/VersionInfo.h"

#include "platform/BuildVersion.h"

namespace scframework::platform {

const BuildVersion& buildVersion()
{
    static const BuildVersion version{TESSEL_PRODUCT_NAME, TESSEL_PRODUCT_VERSION, TESSEL_FILE_VERSION};
    return version;
}

}  // namespace scframework::platform
