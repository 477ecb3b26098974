// Recognition of the program that has loaded the library, which decides the modes of the caches.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scframework::core {

class Logger;

/// The applications allowed to run as services for the user: pairs of executable file name and the
/// SHA-256 digest of the executable as hexadecimal text (either case).
using ServiceAsUserAppList = std::vector<std::pair<std::string, std::string>>;

/// What the allow-list test needs of the settings.
struct ServiceAsUserAppPolicy
{
    bool enableSso = false;
    ServiceAsUserAppList apps;
    /// The executable's SHA-256 (the crypto layer's, which sits above this one); without it nothing is admitted.
    std::function<bool(const std::wstring& path, std::vector<unsigned char>& digest)> digestFile;
};

/// Supplies the policy when the settings exist; nothing otherwise. The settings layer installs it at
/// start-up, before the first predicate runs; without it the allow-list admits nothing.
using ServiceAsUserAppPolicySource = std::function<std::optional<ServiceAsUserAppPolicy>()>;
void setServiceAsUserAppPolicySource(ServiceAsUserAppPolicySource source);

/// The six predicates about the host process. Each is computed on its first call (once, also under
/// concurrent first calls), cached for the life of the process and logged at trace level on every call.
/// An executable path that cannot be read makes every predicate false.
int isLsassProcess();
int isSvchostProcess();
int isTesselUIProcess();
int isLogonUIProcess();
int isConsentProcess();
int isServiceAsUserApp();

/// The kinds of host recognised by the executable path alone.
enum class HostKind { Lsass, Svchost, TesselUI, LogonUI, Consent };

/// The facts the decisions are made from: the executable's full path and the system folders of the
/// machine (where the privileged hosts live).
struct HostFacts
{
    std::wstring path;
    std::vector<std::wstring> systemFolders;
};

/// The path decision. The privileged hosts (the local security authority, the service host, the logon
/// and consent user interfaces) match only when the executable lies directly in a system folder; our
/// user-interface helper matches by its file name. Names and folders compare without regard to ASCII
/// case and to the kind of path separator.
bool matchesHost(HostKind kind, const HostFacts& facts);

/// The allow-list decision: false for an empty path, for the local security authority and service hosts,
/// without a policy or with single sign-on off; otherwise true when an entry's file name follows a path
/// separator in the path and the executable's SHA-256 equals that entry's digest.
bool matchesServiceAsUserApp(const HostFacts& facts, const std::optional<ServiceAsUserAppPolicy>& policy,
                             Logger* logger);

}  // namespace scframework::core
