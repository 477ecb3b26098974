// The root object of a settings file: its root element and the file it was loaded from.
#pragma once

#include <string>

#include "scframework/settings/Xmls.h"

namespace scframework::settings {

class ApplicationSettings : public xmls::Serializable
{
public:
    /// A feature switch entry; no collection is registered for it, so files never fill the list.
    class Feature : public xmls::Serializable
    {
    public:
        Feature();
        xmls::xString Name;
        xmls::xBool Activated;
        xmls::xString Value;
    };

    ApplicationSettings() = default;
    ~ApplicationSettings() override = default;

    /// Registration step of derived configurations; the base registers nothing.
    virtual void registerMembers() {}

    void setRootName(const std::string& name) { rootName = name; }
    void setRootVersion(const std::string& v) { rootVersion = v; }

    std::string rootName = "Settings";
    std::string rootVersion = "1.0";
    /// The file chosen for loading; empty when none was found.
    std::string configurationPath;
    xmls::Collection<Feature> features;
};

}  // namespace scframework::settings
