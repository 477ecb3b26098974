// Registration of every configuration key with its built-in default.
#include "minidriver/settings/MinidriverXmlConfiguration.h"

namespace tessel::minidriver {

Service::Service()
{
    className = "Service";
    version = "1.0";
    registerMember("FileName", FileName, "");
    registerMember("SHA", SHA, "");
}

MinidriverXmlConfiguration::MinidriverXmlConfiguration()
{
    registerMembers();
}

void MinidriverXmlConfiguration::registerMembers()
{
#define TESSEL_REGISTER_KEY(kind, name, def) registerMember(#name, name, "");
    TESSEL_CONFIG_KEYS_BEFORE_SERVICES(TESSEL_REGISTER_KEY)
    registerCollection("ServiceAsUserApp", ServiceAsUserApp);
    TESSEL_CONFIG_KEYS_AFTER_SERVICES(TESSEL_REGISTER_KEY)
#undef TESSEL_REGISTER_KEY

#define TESSEL_ASSIGN_DEFAULT(kind, name, def) name = def;
    TESSEL_CONFIG_KEYS_BEFORE_SERVICES(TESSEL_ASSIGN_DEFAULT)
    TESSEL_CONFIG_KEYS_AFTER_SERVICES(TESSEL_ASSIGN_DEFAULT)
#undef TESSEL_ASSIGN_DEFAULT
}

}  // namespace tessel::minidriver
