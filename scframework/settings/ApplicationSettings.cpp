// Members of the settings-file root object.
#include "scframework/settings/ApplicationSettings.h"

namespace scframework::settings {

ApplicationSettings::Feature::Feature()
{
    className = "Feature";
    registerMember("Name", Name, "");
    registerMember("Activated", Activated, "");
    registerMember("Value", Value, "");
}

}  // namespace scframework::settings
